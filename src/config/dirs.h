#pragma once

#include <filesystem>

#include "base/result.h"

namespace orbika::config {

// The configuration directory (settings, device token, payment journal): "OrbikaAgent" under the
// user's configuration base, or the legacy "OrbikaPrintAgent" while only that one exists. Evaluated
// on every call; creates the directory (owner-only) as a side effect.
Result<std::filesystem::path> Dir();

// The local program directory (the log), chosen by the same legacy rule under the user's local base.
// Not created here.
std::filesystem::path LocalDir();

// LocalDir() joined with "agent.log".
std::filesystem::path LogPath();

}  // namespace orbika::config
