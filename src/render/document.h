#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbika::render {

// One block of a receipt: a paragraph ("text"), a two-column line ("row"), a dashed rule ("sep") or
// an empty line ("feed").
struct Block {
  std::string T;
  std::string Text;
  std::string Left;
  std::string Right;
  std::string Align;
  bool Bold = false;
  std::string Size;

  bool operator==(const Block&) const = default;
};

// A receipt as the service sends it; nothing is printed from it before Validate passes.
struct Document {
  std::int64_t V = 0;
  std::vector<Block> Blocks;
  bool Drawer = false;
  bool Cut = false;

  // Checks the document and cleans the block texts in place; the first failure ends it, so the
  // blocks before a failing one may already be cleaned.
  [[nodiscard]] Status Validate();

  bool operator==(const Document&) const = default;
};

// Reads a document from JSON: keys match fields without regard to case, unknown keys are ignored,
// null leaves a member empty, other JSON types are errors, invalid UTF-8 reads as U+FFFD.
Result<Document> DecodeDocument(std::string_view json);

// The written form: v, blocks, drawer, cut and t always, other block members only when not empty
// or false.
std::string EncodeDocument(const Document& doc);

// What Validate makes of one code point of a block text: line breaks and tabs become spaces,
// other control characters disappear (nullopt), everything else stays.
std::optional<char32_t> clean(char32_t r);

}  // namespace orbika::render
