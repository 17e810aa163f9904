#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orbika {

// `path` as UTF-8 text, for messages and for text that names a file. path.string() would throw or
// give '?' on Windows for a name outside the ANSI code page (a user profile in Cyrillic or Georgian).
inline std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The path that UTF-8 `text` names, such as a folder from the settings; std::filesystem::path would
// read a std::string in the ANSI code page on Windows.
inline std::filesystem::path PathFromText(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace orbika
