#pragma once

#include <string>
#include <string_view>

namespace orbika::payment {

// Upper case for the ASCII letters only. Terminal words are ASCII; Unicode case mapping would turn
// some other letters into ASCII ones ("ſ" into "S"), so that text no terminal wrote could spell a
// word, and it would change byte lengths, so that a position found in the upper-case text would not
// fit the original.
inline std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace orbika::payment
