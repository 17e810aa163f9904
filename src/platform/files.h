#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace orbika::platform {

inline constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Opens `path` as std::fopen does with `mode`. Every file is opened from its path here or by the other
// functions of this header, never from path.string(), so that any name reaches the OS whole
// (Windows: as UTF-16, through _wfopen).
Result<File> OpenFile(const std::filesystem::path& path, const char* mode);

// "file too large": ReadFile found more bytes than it may take.
const Error& ErrFileTooLarge();

// The whole content of `path`. A file of more than `maxBytes` fails with ErrFileTooLarge() as soon as
// that shows, so that it cannot fill the memory. A missing file is an error for which IsNotFound()
// holds.
Result<std::string> ReadFile(const std::filesystem::path& path,
                             std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// Creates or truncates `path` with the given permissions (owner-only for secrets: the file is never
// readable by others, not even briefly), writes `data` and flushes it to disk before closing.
Status WriteFileDurably(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms);

// Replaces `path` in one step, so readers see the old or the new content, never a part: the bytes go
// to "<path>.tmp", written with `perms` and flushed to disk, which is renamed over `path`. A ".tmp"
// left by an earlier run keeps its mode when truncated, so it is first narrowed to `perms`. On
// failure the ".tmp" file is removed and `path` is left as it was.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       std::filesystem::perms perms = kOwnerOnly);

// Writes what `file` (opened from `path`) holds in its buffer and has the OS put it on disk.
Status SyncFile(std::FILE* file, const std::filesystem::path& path);

// Opens `path` for appending, creating it with the given permissions.
Result<File> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms perms);

}  // namespace orbika::platform
