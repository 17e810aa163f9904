#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/faces.h"

namespace orbika::render {

// A piece of text measured with one face: a word, the head or rest of a split word, or a whole
// right column. `first` and `last` are its outer glyphs, for kerning across the joins.
struct Token {
  std::string_view text;
  int width = 0;
  GlyphIndex first = 0;
  GlyphIndex last = 0;
};

// A laid-out line: tokens [begin, end) of the token list joined by single spaces.
struct Line {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  int width = 0;
};

// Working memory of one layout; kept between renders so that a warm render allocates nothing.
struct LayoutScratch {
  std::vector<Token> tokens;
  std::vector<Line> lines;

  void clear() {
    tokens.clear();
    lines.clear();
  }
};

Token measure(Face& face, std::string_view text);

// Splits `text` into words at white space and fills lines no wider than `maxWidth`, appending the
// tokens of the lines to scratch.tokens and the lines to scratch.lines (cleared first). A word
// wider than a line is cut with splitToWidth. Needs the font lock.
void wrapInto(Face& face, std::string_view text, int maxWidth, LayoutScratch& scratch);

// The longest prefix of at least one code point that fits in `maxWidth`, growing one code point
// at a time until one does not fit, and the rest. Needs the font lock.
std::pair<Token, std::string_view> splitWord(Face& face, std::string_view word, int maxWidth);

// The same as text, for callers outside a render; these take the font lock.
std::vector<std::string> wrap(Face& face, std::string_view text, int maxWidth);
std::pair<std::string, std::string> splitToWidth(Face& face, std::string_view word, int maxWidth);
int textWidth(Face& face, std::string_view text);

}  // namespace orbika::render
