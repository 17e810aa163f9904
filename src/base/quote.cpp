/*
 * Writes text as a double-quoted literal, decoding one code point at a time from the front and
 * choosing its form: itself, a short escape or a hex escape. The view shrinks by the decoded size
 * each round, so the loop ends only because Decode consumes at least one byte.
 */
#include "base/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace orbika {
namespace {

// What shows as itself inside quotes: separators other than the space, format characters, private use
// and non-characters are escaped; whether a code point is assigned is not checked.
bool isPrintable(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000) {
    return false;
  }
  if (r == 0xAD || r == 0x61C || r == 0x180E || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  // The mask finds the last two code points of every plane: both 0x1FFFE and 0x1FFFF give 0xFFFE.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    // A real U+FFFD in the text takes three bytes, so size 1 marks an invalid byte, which is shown
    // by its own value, such as \xff.
    if (r.value == utf8::kReplacement && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += static_cast<char>(r.value);
    } else if (isPrintable(r.value)) {
      out.append(s.substr(0, r.size));
    } else {
      switch (r.value) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r.value < 0x80) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
          } else if (r.value < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r.value));
          }
      }
    }
    s.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace orbika
