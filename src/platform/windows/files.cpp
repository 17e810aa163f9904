#include "platform/files.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>

#include "base/path.h"
#include "platform/windows/wide.h"

// Windows has no permission bits beyond read-only: a file without owner_write is made read-only,
// every other permission is the folder's access list, which is the user's own under %APPDATA%.
namespace orbika::platform {
namespace {

// "N": the CRT's handle is not inherited by the programs we start.
std::wstring NoInherit(const char* mode) { return win::Wide(mode) + L"N"; }

}  // namespace

Result<File> OpenFile(const std::filesystem::path& path, const char* mode) {
  errno = 0;
  File file(::_wfopen(path.c_str(), NoInherit(mode).c_str()));
  if (!file) return Error::FromErrno("open " + PathText(path), errno != 0 ? errno : EIO);
  return file;
}

Status WriteFileDurably(const std::filesystem::path& path, std::string_view data, std::filesystem::perms perms) {
  const DWORD attributes = (perms & std::filesystem::perms::owner_write) == std::filesystem::perms::none
                               ? FILE_ATTRIBUTE_READONLY
                               : FILE_ATTRIBUTE_NORMAL;
  HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, attributes, nullptr);
  if (file == INVALID_HANDLE_VALUE) return win::FromWin32("open " + PathText(path), ::GetLastError());
  Status result;
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      result = win::FromWin32("write " + PathText(path), ::GetLastError());
      break;
    }
    data.remove_prefix(written);
  }
  if (result && !::FlushFileBuffers(file)) result = win::FromWin32("sync " + PathText(path), ::GetLastError());
  ::CloseHandle(file);
  return result;
}

Status SyncFile(std::FILE* file, const std::filesystem::path& path) {
  if (std::fflush(file) != 0) return Error::FromErrno("write " + PathText(path), errno);
  if (::_commit(::_fileno(file)) != 0) return Error::FromErrno("sync " + PathText(path), errno);
  return Ok();
}

Result<File> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms /*perms*/) {
  return OpenFile(path, "ab");
}

}  // namespace orbika::platform
