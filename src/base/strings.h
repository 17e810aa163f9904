#pragma once

#include <string>
#include <string_view>

namespace orbika {

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

std::string ToLowerASCII(std::string_view s);

// Equal when compared without regard to ASCII case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace orbika
