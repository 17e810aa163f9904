/*
 * Builds a quoted, printable copy of a string by decoding one character at a time, escaping what
 * would break or blur a line of text and copying the rest byte for byte.
 */
#include "payment/quote.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace orbika::payment {

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const utf8::Rune r = utf8::Decode(text);
    // The size tells a bad byte from a real U+FFFD: the latter takes three bytes in UTF-8 and is
    // copied as it stands.
    if (r.value == utf8::kReplacement && r.size == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else {
      switch (r.value) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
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
          if (r.value < 0x20 || r.value == 0x7f) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r.value));
          } else if ((r.value >= 0x80 && r.value < 0xa0) || r.value == 0x2028 || r.value == 0x2029) {
            // U+0085, U+2028 and U+2029 count as line breaks in Unicode and could split a log
            // line.
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r.value));
          } else {
            out.append(text.substr(0, static_cast<std::size_t>(r.size)));
          }
      }
    }
    text.remove_prefix(static_cast<std::size_t>(r.size));
  }
  out += '"';
  return out;
}

}  // namespace orbika::payment
