#pragma once

#include <optional>
#include <string>

namespace orbika::platform {

// The user's default locale name as the system keeps it apart from the environment ("ru-RU"), if any.
std::optional<std::string> UserLocaleName();

}  // namespace orbika::platform
