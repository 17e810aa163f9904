#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace orbika {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// An open C stream, closed when it goes. Opening one is an OS service (platform/files.h).
using File = std::unique_ptr<std::FILE, FileCloser>;

// The whole content of a file. A missing file is an error for which IsNotFound() holds.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace orbika
