/*
 * Breaks text into lines by summing glyph advances and kerning from one face. wrapInto passes each
 * word through measure, cuts the too-wide ones with splitWord, and records every line as an index
 * range into the shared token list. Tokens are views into the caller's text, so that text must
 * outlive them. wrap, splitToWidth and textWidth take the font lock themselves; the other
 * functions take no lock.
 */
#include "render/layout.h"

namespace orbika::render {
namespace {

// The Unicode White_Space property.
bool isSpace(char32_t r) {
  if (r == ' ' || (r >= '\t' && r <= '\r')) return true;
  // Below 0x85 only the characters tested above are white space, so ASCII text never reaches the
  // long list.
  if (r < 0x85) return false;
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
         r == 0x202F || r == 0x205F || r == 0x3000;
}

}  // namespace

// Adds each glyph's advance and the kerning to its left neighbour: advances 10 and 12 with a kern
// of -1 give 21. Empty text gives width 0 and leaves both outer glyphs 0.
Token measure(Face& face, std::string_view text) {
  Token t{text};
  bool first = true;
  for (std::size_t at = 0; at < text.size();) {
    const GlyphIndex g = face.glyph(nextRune(text, at));
    if (first) {
      t.first = g;
      first = false;
    } else {
      t.width += face.kern(t.last, g);
    }
    t.width += face.advance(g);
    t.last = g;
  }
  return t;
}

std::pair<Token, std::string_view> splitWord(Face& face, std::string_view word, int maxWidth) {
  Token head{word.substr(0, 0)};
  std::size_t end = 0;
  for (std::size_t at = 0; at < word.size();) {
    const GlyphIndex g = face.glyph(nextRune(word, at));
    const int width = head.width + (end > 0 ? face.kern(head.last, g) : 0) + face.advance(g);
    // nextRune has already moved `at` past this code point but `end` still lies before it, so it
    // opens the rest. With advances of 10, no kerning and maxWidth 25, the widths run 10, 20, 30
    // and the head keeps two.
    if (width > maxWidth && end > 0) break;
    if (end == 0) head.first = g;
    head.width = width;
    head.last = g;
    end = at;
    if (width > maxWidth) break;  // a single code point too wide still makes a head of its own
  }
  head.text = word.substr(0, end);
  return {head, word.substr(end)};
}

void wrapInto(Face& face, std::string_view text, int maxWidth, LayoutScratch& scratch) {
  // Only the lines are cleared: token indices handed out for earlier texts must stay valid, so new
  // tokens go after them.
  scratch.lines.clear();
  auto& tokens = scratch.tokens;
  const GlyphIndex space = face.glyph(U' ');
  const int spaceAdvance = face.advance(space);

  Line line{static_cast<std::uint32_t>(tokens.size()), static_cast<std::uint32_t>(tokens.size()), 0};
  const auto emit = [&] {
    scratch.lines.push_back(line);
    // The next line begins where this one ended, which holds only while tokens are appended in
    // line order.
    line = Line{line.end, line.end, 0};
  };
  const auto start = [&](const Token& t) {
    tokens.push_back(t);
    line.end = static_cast<std::uint32_t>(tokens.size());
    line.width = t.width;
  };

  std::size_t at = 0;
  while (at < text.size()) {
    // The next word: skip white space, then take everything up to the next white space.
    while (at < text.size()) {
      std::size_t next = at;
      if (!isSpace(nextRune(text, next))) break;
      at = next;
    }
    const std::size_t begin = at;
    while (at < text.size()) {
      std::size_t next = at;
      if (isSpace(nextRune(text, next))) break;
      at = next;
    }
    if (at == begin) break;

    Token word = measure(face, text.substr(begin, at - begin));
    while (word.width > maxWidth) {
      // A too-wide word starts on a fresh line, even if its first letters would fit on the current
      // one.
      if (line.end > line.begin) emit();
      const auto [head, rest] = splitWord(face, word.text, maxWidth);
      start(head);
      emit();
      // The rest is measured anew, as its first glyph is no longer kerned against the head. Once
      // it fits, it is treated as an ordinary word that later words may join.
      word = measure(face, rest);
    }
    // Nothing is left when the last piece cut was a single code point wider than the line.
    if (word.text.empty()) continue;
    if (line.end == line.begin) {
      start(word);
      continue;
    }
    const GlyphIndex last = tokens[line.end - 1].last;
    // The space is kerned on both sides: a line of 50, kerns of -1 and 0, a space of 8 and a word
    // of 30 make 87, which still fits a maxWidth of 87.
    const int candidate =
        line.width + face.kern(last, space) + spaceAdvance + face.kern(space, word.first) + word.width;
    if (candidate <= maxWidth) {
      tokens.push_back(word);
      line.end = static_cast<std::uint32_t>(tokens.size());
      line.width = candidate;
    } else {
      emit();
      start(word);
    }
  }
  // Flushes the unfinished line; empty or all-white text leaves no lines at all.
  if (line.end > line.begin) emit();
}

std::vector<std::string> wrap(Face& face, std::string_view text, int maxWidth) {
  LayoutScratch scratch;
  {
    std::lock_guard lock(fontLock());
    wrapInto(face, text, maxWidth, scratch);
  }
  // The lock is no longer needed here: the strings are built from the text views alone, without
  // the face.
  std::vector<std::string> out;
  for (const Line& l : scratch.lines) {
    std::string s;
    for (std::uint32_t i = l.begin; i < l.end; ++i) {
      if (i > l.begin) s += ' ';
      s += scratch.tokens[i].text;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<std::string, std::string> splitToWidth(Face& face, std::string_view word, int maxWidth) {
  std::lock_guard lock(fontLock());
  const auto [head, rest] = splitWord(face, word, maxWidth);
  return {std::string(head.text), std::string(rest)};
}

int textWidth(Face& face, std::string_view text) {
  std::lock_guard lock(fontLock());
  return measure(face, text).width;
}

}  // namespace orbika::render
