#pragma once

#include <cstdio>
#include <memory>

namespace orbika {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
// An open C stream, closed when it goes. Opening one is an OS service (platform/files.h).
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace orbika
