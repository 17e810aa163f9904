#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace orbika::platform {

// This program's own file with symbolic links resolved; the unresolved path when resolving fails;
// empty when the OS cannot tell.
std::filesystem::path ExecutablePath();

// This process's id.
std::int64_t CurrentProcessId();

// Makes the termination requests (Ctrl+C, a polite kill, the controlling terminal going away) wait
// for WaitForTerminationSignal instead of ending the process. Call first thing in main, before any
// thread starts, so that every thread inherits it.
void BlockTerminationSignals();

// Blocks until a termination request arrives; returns its signal number.
int WaitForTerminationSignal();
// The same for at most `limit`; none when none arrived.
std::optional<int> WaitForTerminationSignal(std::chrono::milliseconds limit);

// Sends this process a termination request, so that WaitForTerminationSignal returns (the headless
// program's Quit).
void RequestTermination();

}  // namespace orbika::platform
