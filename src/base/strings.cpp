/*
 * Trims Unicode white space from UTF-8 text, and lowers or compares text by ASCII letters alone.
 * TrimSpace decodes forward from the front, then hands what is left to TrailingSpace, which
 * measures the space at the end. The trimmed result is a view into the caller's buffer, so it must
 * not outlive that buffer.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace orbika {
namespace {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Size of the white space that ends `s`, walking back over whole UTF-8 sequences.
std::size_t TrailingSpace(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const utf8::Rune r = utf8::Decode(s.substr(start, end - start));
    // A space followed by a stray 0x80 makes a two-byte span, yet only one byte decodes; the size
    // check stops there rather than drop the bad byte.
    if (r.size != static_cast<int>(end - start) || !IsSpace(r.value)) break;
    end = start;
  }
  return s.size() - end;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.size);
  }
  s.remove_suffix(TrailingSpace(s));
  return s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

}  // namespace orbika
