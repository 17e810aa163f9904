/*
 * Decodes, encodes and checks UTF-8 one code point at a time. IsValid and ToValid both loop over
 * Decode, which consumes at least one byte of nonempty input, so the loops end.
 */
#include "base/utf8.h"

namespace orbika::utf8 {

Rune Decode(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int size;
  char32_t value;
  char32_t min;
  // 0xC0 and 0xC1 could start only overlong forms, and bytes above 0xF4 only values past 0x10FFFF,
  // so none of them counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (static_cast<int>(s.size()) < size) return {kReplacement, 1};
  for (int i = 1; i < size; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
    value = (value << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kReplacement, 1};
  return {value, size};
}

void Append(std::string& out, char32_t r) {
  // A surrogate or a value past the Unicode range has no UTF-8 form, so U+FFFD is written instead.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsValid(std::string_view s) {
  while (!s.empty()) {
    const Rune r = Decode(s);
    // The size tells a bad byte from a genuine U+FFFD in the text, which takes three bytes and is
    // valid.
    if (r.value == kReplacement && r.size == 1) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const Rune r = Decode(s);
    if (r.value == kReplacement && r.size == 1) {
      Append(out, kReplacement);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

}  // namespace orbika::utf8
