#pragma once

#include <string_view>

namespace orbika {

// The program version set at build time ("1.2.30"), or "dev" for a build without one.
std::string_view Version();

// The day the program was built, "2026-12-01"; empty when the build did not say.
std::string_view BuildDate();

}  // namespace orbika
