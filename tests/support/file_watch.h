#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "read_text.h"

namespace orbika::testing {

// Waits until `done` holds: it is asked at once and again after every change among the entries of
// the existing directory `dir` (created, written, removed, renamed). False when it still does not
// hold after `limit`, a guard against a hang, never a measurement.
bool WaitForChangeIn(const std::filesystem::path& dir, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until the file at `path` holds `text`; its directory must exist.
bool WaitForText(const std::filesystem::path& path, std::string_view text,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace orbika::testing
