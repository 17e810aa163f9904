#pragma once

#include <string_view>

#include "base/result.h"

namespace orbika::platform::win {

// "<operation>: <text>" for a Winsock error code, the text the Linux build gives for the same cause
// ("connection refused", ...) where there is one, so that callers and logs read alike.
Error SocketError(std::string_view operation, int code);

}  // namespace orbika::platform::win
