#pragma once

#include <string>
#include <vector>

namespace orbika::testing {

// An entry of an archive a test builds.
struct ArchiveEntry {
  enum class Type { kFile, kFolder, kSymlink, kFifo };
  std::string name;
  std::string content;  // a link's target for kSymlink
  Type type = Type::kFile;
};

// A gzip-compressed ustar archive of `entries`.
std::string TarGz(const std::vector<ArchiveEntry>& entries);

// A zip archive of `entries`, deflated or stored, made on Unix (so links and modes show).
std::string Zip(const std::vector<ArchiveEntry>& entries, bool deflate = true);

}  // namespace orbika::testing
