/*
 * Reads whole files piece by piece under a size cap, and replaces files by renaming a finished
 * temporary file from the same directory over the target.
 */
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/path.h"

namespace orbika::platform {
namespace fs = std::filesystem;
namespace {

Status WriteAndRename(const fs::path& tmp, const fs::path& path, std::string_view data, fs::perms perms) {
  std::error_code ec;
  // Only takes bits away: for owner-only data a left-over 0644 file becomes 0600 before any byte
  // is written. A missing file is fine.
  fs::permissions(tmp, fs::perms::mask & ~perms, fs::perm_options::remove, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::FromErrorCode("chmod " + PathText(tmp), ec);
  if (auto written = WriteFileDurably(tmp, data, perms); !written) return written;
  fs::rename(tmp, path, ec);
  if (ec) return Error::FromErrorCode("rename " + PathText(tmp) + " " + PathText(path), ec);
  return Ok();
}

}  // namespace

const Error& ErrFileTooLarge() {
  static const Error err = Error::New("file too large");
  return err;
}

Result<std::string> ReadFile(const fs::path& path, std::size_t maxBytes) {
  auto file = OpenFile(path, "rb");
  if (!file) return file.error();
  std::string content;
  char buffer[16384];
  // Cleared so that a stale value is not reported as the read's error.
  errno = 0;
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, file->get())) {
    // Subtracting cannot wrap, as the content never exceeds `maxBytes`. With 10 allowed and 8
    // held, a piece of 3 fails.
    if (n > maxBytes - content.size()) return Error::Wrap("read " + PathText(path), ErrFileTooLarge());
    content.append(buffer, n);
  }
  // A folder opens fine and fails only here, with EISDIR, which says more than a generic I/O error.
  if (std::ferror(file->get()) != 0) return Error::FromErrno("read " + PathText(path), errno != 0 ? errno : EIO);
  return content;
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, fs::perms perms) {
  fs::path tmp = path;
  tmp += ".tmp";
  Status result = WriteAndRename(tmp, path, data, perms);
  if (!result) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return result;
}

}  // namespace orbika::platform
