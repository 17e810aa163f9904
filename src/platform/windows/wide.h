#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

// What every Windows file of the platform layer shares: UTF-8 ⇄ UTF-16 for the wide APIs, and the
// system's error codes as Errors.
namespace orbika::platform::win {

// Invalid UTF-8 becomes U+FFFD, as the system's conversion does.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// "<operation>: <system message>" for a code from GetLastError() or a registry call; IsNotFound()
// holds for ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND.
Error FromWin32(std::string_view operation, unsigned long code);

// The value of an environment variable; empty when it is unset or empty.
std::wstring Env(const wchar_t* name);

}  // namespace orbika::platform::win
