#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbika {

// Standard base64 with trailing "=" padding (data URLs).
std::string Base64(std::string_view bytes);

// The URL- and file-safe alphabet without padding (tokens carried in an address).
std::string Base64URL(std::string_view bytes);

// Decodes standard base64 with or without its "=" padding; none for any other character, a length
// that no encoding has, or stray bits in the last character (each text decodes from one encoding).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace orbika
