#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace orbika {

// The whole content of a file. A missing file is an error for which IsNotFound() holds.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace orbika
