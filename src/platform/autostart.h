#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

// Starting the agent, hidden, when the user logs on.
namespace orbika::platform::service {

inline constexpr std::string_view kNotInstalled = "not installed";
inline constexpr std::string_view kInstalledNotRunning = "installed, not running";
inline constexpr std::string_view kRunning = "running";

// Registers `programPath` to start with `--hidden` at logon. A registration with the same command
// is left untouched; one left by an older installation is replaced and its program file in
// `localDir` (the local program directory) deleted.
::orbika::Status EnableApp(const std::filesystem::path& programPath, const std::filesystem::path& localDir);

// Removes the registration and any legacy one; nothing registered counts as success.
::orbika::Status DisableApp();

// kNotInstalled, kInstalledNotRunning, or kRunning when some process (this one included) holds the
// agent lock in `configDir`.
std::string_view AutostartState(const std::filesystem::path& configDir);

// The installed program in the local program directory `localDir`, under the current or else the
// legacy name.
std::filesystem::path BinaryPath(const std::filesystem::path& localDir);

}  // namespace orbika::platform::service
