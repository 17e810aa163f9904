/*
 * Puts a string between double quotes for messages, decoding one code point at a time and choosing
 * for each whether it is copied or escaped. Shows makes that choice once broken bytes, quotes and
 * backslashes are dealt with.
 */
#include "printer/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace orbika::printer {
namespace {

// Spaces other than U+0020, controls and invisible formatting characters would make a quoted name
// ambiguous in a message, so they are escaped as well.
bool Shows(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x80) return true;
  // Up to U+00A0 these are the C1 controls and the no-break space; then the soft hyphen, the
  // ideographic space and the byte order mark.
  if (r <= 0xA0 || r == 0xAD || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  return r < 0xFFF9 || (r > 0xFFFF && r <= 0x10FFFF);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const utf8::Rune r = utf8::Decode(s);
    const std::string_view raw = s.substr(0, static_cast<std::size_t>(r.size));
    s.remove_prefix(raw.size());
    if (r.value == utf8::kReplacement && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
    } else if (r.value == '"' || r.value == '\\') {
      out += '\\';
      out += raw;
    } else if (Shows(r.value)) {
      out += raw;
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
  }
  out += '"';
  return out;
}

}  // namespace orbika::printer
