#pragma once

#include <string>

namespace orbika::platform {

// The computer's name as the operating system reports it; empty when it cannot be read.
std::string HostName();

}  // namespace orbika::platform
