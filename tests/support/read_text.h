#pragma once

#include <filesystem>
#include <string>

namespace orbika::testing {

// The file's text; empty when it cannot be read.
std::string ReadText(const std::filesystem::path& path);

}  // namespace orbika::testing
