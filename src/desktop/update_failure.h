#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// A restart into a new version that failed: the program that put the previous version back leaves
// a plain message (with both versions) in the configuration directory, and the restored program
// takes it at start to show it as the update's error.
namespace orbika::desktop {

// Leaves `message` in `configDir` (config::Dir()), replacing one left earlier.
Status RecordUpdateFailure(const std::filesystem::path& configDir, std::string_view message);

// The message RecordUpdateFailure left in `configDir`, removed as it is read so that it is shown by
// one start only; none when there is none (or it cannot be read).
std::optional<std::string> TakeUpdateFailure(const std::filesystem::path& configDir);

}  // namespace orbika::desktop
