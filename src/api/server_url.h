#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace orbika::api {

// Checks the server address the user typed and returns its base URL: the lower-case scheme, "://"
// and the host as written with its port, without a trailing slash. Only https is allowed, except
// http to the local computer ("localhost", "127.0.0.1", "::1") for development.
Result<std::string> ValidateServer(std::string_view text);

}  // namespace orbika::api
