#pragma once

#include <string>
#include <string_view>

namespace orbika {

// Standard base64 with trailing "=" padding (data URLs).
std::string Base64(std::string_view bytes);

// The URL- and file-safe alphabet without padding (tokens carried in an address).
std::string Base64URL(std::string_view bytes);

}  // namespace orbika
