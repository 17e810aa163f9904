#pragma once

#include <string_view>

namespace orbika {

// The program version set at build time ("1.2.30"), or "dev" for a build without one.
std::string_view Version();

// A development build (version empty or "dev"), which never updates itself.
inline bool IsDevelopmentBuild(std::string_view version) { return version.empty() || version == "dev"; }

// The day the program was built, "2026-12-01"; empty when the build did not say.
std::string_view BuildDate();

}  // namespace orbika
