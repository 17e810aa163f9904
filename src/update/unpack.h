#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace orbika::update {

enum class ArchiveKind { kNone, kTarGz, kZip };

// The kind of an artifact of file type `filetype` ("tar.gz" or "tgz", "zip"); kNone for any other,
// which is the program itself.
ArchiveKind ArchiveKindOf(std::string_view filetype);

// Reads an archive's bytes in any order.
struct ArchiveSource {
  std::uint64_t size = 0;
  // Fills `out` from `offset` on as far as the archive goes; the count read.
  std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> out)> readAt;
};

// A source over bytes in memory, which must outlive it.
ArchiveSource MemorySource(std::string_view bytes);

// Hands the program's file in the archive to `write`, piece by piece: the regular file whose name
// is `programName` in any folder (the first one), else the archive's only regular file. Refuses the
// whole archive when any entry's name is absolute or has a ".." part, when it holds a link or a
// special file, when it is damaged, and when unpacking it would give more than `maxOutput` bytes.
Status ExtractProgram(const ArchiveSource& source, ArchiveKind kind, std::string_view programName,
                      std::uint64_t maxOutput, const std::function<Status(std::string_view)>& write);

}  // namespace orbika::update
