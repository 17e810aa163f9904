/*
 * Turns key text into a PublicKey, telling hex from base64 by its length alone, and does the same
 * for the key text compiled into the program.
 */
#include "base/base64.h"
#include "base/strings.h"
#include "update/updater.h"

#ifndef ORBIKA_UPDATE_PUBLIC_KEY
#define ORBIKA_UPDATE_PUBLIC_KEY ""
#endif

namespace orbika::update {
namespace {

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<PublicKey> ParsePublicKey(std::string_view text) {
  text = TrimSpace(text);
  PublicKey key{};
  // Hex takes two digits a byte, while base64 takes about four characters for three bytes, so a
  // key in base64 is shorter than this.
  if (text.size() == 2 * key.size()) {
    for (std::size_t i = 0; i < key.size(); ++i) {
      const int hi = Nibble(text[2 * i]);
      const int lo = Nibble(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
      key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return key;
  }
  const auto bytes = DecodeBase64(text);
  // The size must match before the copy, which would otherwise overrun the fixed-size key or leave
  // part of it zero.
  if (!bytes || bytes->size() != key.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::optional<PublicKey> BuildPublicKey() {
  // CMake refuses a setting that is not a key, so an empty result means none was set.
  return ParsePublicKey(ORBIKA_UPDATE_PUBLIC_KEY);
}

}  // namespace orbika::update
