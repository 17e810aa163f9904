/*
 * Finds embedded files by name in a table the caller supplies.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace orbika {

// A file built into the program (see cmake/Embed.cmake).
struct Resource {
  std::string_view name;
  std::span<const unsigned char> data;
};

// The first exact match wins. An empty file gives an empty span, which is distinct from nullopt.
inline std::optional<std::span<const unsigned char>> FindResource(std::span<const Resource> files,
                                                                  std::string_view name) {
  for (const Resource& r : files) {
    if (r.name == name) return r.data;
  }
  return std::nullopt;
}

}  // namespace orbika
