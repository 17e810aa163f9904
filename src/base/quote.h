#pragma once

#include <string>
#include <string_view>

namespace orbika {

// The %q form of a text for error messages: in double quotes, with quotes, backslashes, control
// characters and invalid bytes escaped.
std::string Quote(std::string_view s);

}  // namespace orbika
