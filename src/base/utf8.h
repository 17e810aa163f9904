#pragma once

#include <string>
#include <string_view>

namespace orbika::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // kReplacement for an invalid sequence
  int size;        // bytes consumed; 1 for an invalid byte, 0 only for empty input
};

// Decodes the first code point of `s`. An invalid or truncated sequence, an overlong form or a
// surrogate yields (kReplacement, 1), so every bad byte becomes one U+FFFD.
Rune Decode(std::string_view s);

void Append(std::string& out, char32_t rune);

bool IsValid(std::string_view s);

// `s` with every invalid byte replaced by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace orbika::utf8
