#pragma once

#include <filesystem>

#include "base/result.h"

// Replacing the program's own file with a new version while it runs, so that whatever starts the
// program at any moment starts a complete one, and the previous version can be put back.
// Windows lets a running program's file be renamed but neither replaced nor deleted: SwapIn renames
// it to the backup and then moves the new one in, so its name is free for that moment; a file a
// process still runs from is renamed aside instead of removed (by PutBack, DropBackup and SwapIn),
// and such left-overs are deleted by a later SwapIn or DropBackup once nothing runs from them.
namespace orbika::platform::swap {

// Where the previous program is kept beside `executable` until the new one has proven itself.
std::filesystem::path BackupPathOf(const std::filesystem::path& executable);

// Puts `staged` (a complete program in the same directory, with the permissions it should have) in
// place of `executable` in one step and keeps the program that was there as `backup`, replacing a
// backup left by an earlier attempt. `executable` names a complete program throughout; the change
// is on disk when this returns. On failure `executable` is the program it was; a left-over backup,
// and `staged` when the change could not be flushed to disk, may be gone.
Status SwapIn(const std::filesystem::path& executable, const std::filesystem::path& staged,
              const std::filesystem::path& backup);

// Puts `backup` back in place of `executable` in one step; the program that was there is dropped.
Status PutBack(const std::filesystem::path& executable, const std::filesystem::path& backup);

// Removes `backup` for good once the new program has proven itself. A missing backup is no error.
Status DropBackup(const std::filesystem::path& backup);

}  // namespace orbika::platform::swap
