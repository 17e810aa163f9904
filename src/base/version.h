#pragma once

#include <string_view>

namespace orbika {

// The program version set at build time ("1.2.30"), or "dev" for a build without one.
std::string_view Version();

}  // namespace orbika
