#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace orbika::platform {

// `count` bytes from the operating system's cryptographic random source, for secrets.
Result<std::string> RandomBytes(std::size_t count);

}  // namespace orbika::platform
