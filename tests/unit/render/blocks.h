/*
 * Short builders for documents and blocks that leave unnamed members at their defaults. docOf
 * fills in version 1, so a test of another version has to build its Document directly.
 */
#pragma once
// Documents built block by block, for the render suites.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/document.h"

namespace orbika::render::blocks {

inline Document docOf(std::vector<Block> blocks, bool drawer = false, bool cut = false) {
  return Document{.V = 1, .Blocks = std::move(blocks), .Drawer = drawer, .Cut = cut};
}

inline Block text(std::string t, std::string align = "") {
  return Block{.T = "text", .Text = std::move(t), .Align = std::move(align)};
}

inline Block row(std::string left, std::string right) {
  return Block{.T = "row", .Left = std::move(left), .Right = std::move(right)};
}

// Counts copies, not bytes: 500 copies of a two-byte letter give 1000 bytes.
inline std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace orbika::render::blocks
