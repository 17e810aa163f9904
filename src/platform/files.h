#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace orbika::platform {

// Creates or truncates `path` with the given permissions (owner-only for secrets: the file is never
// readable by others, not even briefly), writes `data` and flushes it to disk before closing.
Status WriteFileDurably(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms);

// Opens `path` for appending, creating it with the given permissions.
Result<std::FILE*> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms perms);

}  // namespace orbika::platform
