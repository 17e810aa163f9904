#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"

// Programs started to outlive the process that starts them, as a restart after an update needs: the
// agent starts the program that finishes the update and ends, and that program starts the new agent
// and ends in turn.
namespace orbika::platform::detached {

// Starts `program` with `args` (each handed over exactly as given, no command interpreter) in a
// session of its own, so that neither the end of this process nor a closed terminal ends it, with
// its standard streams on the null device, none of this process's open files and default signal
// handling. Returns its process id. Windows: in a job object of its own and a new process group,
// without a console and without standard streams at all (no handle is inherited).
Result<std::int64_t> Start(const std::filesystem::path& program, std::span<const std::string> args);

// Waits until the process `id` has ended; false when `ctx` ended first.
bool WaitForExit(const Context& ctx, std::int64_t id);

// True while the process `id` runs. A child of this process that ended counts as ended although it
// is not reaped yet.
bool IsRunning(std::int64_t id);

// Kills the process `id` started by Start and everything else in its session (the window's process,
// say), and reaps it when it is a child of this process.
void Kill(std::int64_t id);

}  // namespace orbika::platform::detached
