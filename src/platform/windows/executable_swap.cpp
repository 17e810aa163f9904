#include "platform/executable_swap.h"

#include <windows.h>

#include <string>

#include "base/path.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

// Windows lets the file of a running program be renamed but neither replaced nor deleted. So the
// running program is renamed to the backup's name and the new one moved into its place: two steps,
// between which the program's name is briefly free. A running backup (the program that finishes an
// update runs from it) cannot be deleted: it is renamed out of the way instead, and such left-overs
// are deleted by a later swap or drop once nothing runs from them.
namespace orbika::platform::swap {
namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kLeftOver = L".old";

// Moves `from` to `to` and returns once the change is on disk.
Status Move(const fs::path& from, const fs::path& to, DWORD flags, std::string_view what) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH)) {
    return win::FromWin32(std::string(what) + " " + PathText(from) + " as " + PathText(to), ::GetLastError());
  }
  return Ok();
}

bool InUse(DWORD code) { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }

// Left-overs of `backup` that could not be deleted while they ran; the ones still in use stay.
void DeleteLeftOvers(const fs::path& backup) {
  const std::wstring prefix = backup.filename().wstring() + L".";
  std::error_code ec;
  for (fs::directory_iterator it(backup.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::wstring name = it->path().filename().wstring();
    if (name.starts_with(prefix) && name.ends_with(kLeftOver)) ::DeleteFileW(it->path().c_str());
  }
}

// Deletes `path`, or moves it out of the way under a name of its own while a program runs from it.
// A missing file is no error.
Status Remove(const fs::path& path) {
  if (::DeleteFileW(path.c_str())) return Ok();
  const DWORD code = ::GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
  if (!InUse(code)) return win::FromWin32("remove " + PathText(path), code);
  fs::path aside = path;
  aside += L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount64());
  aside += kLeftOver;
  return Move(path, aside, 0, "move the running");
}

}  // namespace

fs::path BackupPathOf(const fs::path& executable) {
  // The extension stays last: Windows starts programs by it.
  fs::path backup = executable;
  backup.replace_extension(L".previous" + executable.extension().wstring());
  return backup;
}

Status SwapIn(const fs::path& executable, const fs::path& staged, const fs::path& backup) {
  DeleteLeftOvers(executable);
  DeleteLeftOvers(backup);
  if (auto removed = Remove(backup); !removed) return removed;
  if (auto kept = Move(executable, backup, 0, "keep"); !kept) return kept;
  if (auto moved = Move(staged, executable, 0, "put"); !moved) {
    (void)Move(backup, executable, 0, "put back");
    return moved;
  }
  return Ok();
}

Status PutBack(const fs::path& executable, const fs::path& backup) {
  const auto back = Move(backup, executable, MOVEFILE_REPLACE_EXISTING, "put back");
  if (back || !InUse(win::CodeOf(back.error()))) return back;
  // A program still runs from `executable`: out of its way first.
  if (auto removed = Remove(executable); !removed) return removed;
  return Move(backup, executable, 0, "put back");
}

Status DropBackup(const fs::path& backup) {
  DeleteLeftOvers(backup);
  return Remove(backup);
}

}  // namespace orbika::platform::swap
