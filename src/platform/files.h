#pragma once

#include <filesystem>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace orbika::platform {

// Creates or truncates `path` with the given permissions (owner-only for secrets: the file is never
// readable by others, not even briefly), writes `data` and flushes it to disk before closing.
Status WriteFileDurably(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms);

// Replaces `path` in one step, so readers see the old or the new content, never a part: the bytes go
// to "<path>.tmp" (owner-only, flushed to disk), which is renamed over `path`, which is then made
// owner-only. A failed rename removes the ".tmp" file and leaves `path` as it was.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data);

// Opens `path` for appending, creating it with the given permissions.
Result<File> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms perms);

}  // namespace orbika::platform
