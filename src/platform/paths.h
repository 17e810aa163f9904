#pragma once

#include <filesystem>

#include "base/result.h"

namespace orbika::platform {

// The per-user base for settings that follow the user (Windows: %APPDATA%; Linux: $XDG_CONFIG_HOME,
// else ~/.config). Fails when the environment names none.
Result<std::filesystem::path> UserConfigBase();

// The per-user base for local program data such as the log (Windows: %LOCALAPPDATA%, else
// ~\AppData\Local; Linux: $XDG_STATE_HOME, else ~/.local/state).
std::filesystem::path UserLocalBase();

}  // namespace orbika::platform
