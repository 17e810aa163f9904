/*
 * Converts text between UTF-8 and UTF-16, wraps Windows error codes as Error and reads environment
 * variables, sizing each string by the length Windows reports.
 */
#include "platform/windows/wide.h"

#include <windows.h>

#include <system_error>

namespace orbika::platform::win {

std::wstring Wide(std::string_view utf8) {
  // The conversion call rejects a length of zero, so empty text is answered here.
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // With no flags set, malformed UTF-8 is replaced rather than refused.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

Error FromWin32(std::string_view operation, unsigned long code) {
  // The generic "no such file" code, so that IsNotFound() sees it as for any other file error.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::FromErrorCode(operation, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return Error::FromErrorCode(operation, std::error_code(static_cast<int>(code), std::system_category()));
}

std::wstring Env(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    // An unset variable and an empty one look the same to the caller.
    if (n == 0) return {};
    // On success n leaves out the NUL. A 64-unit value first reports 65, then fits and reports 64.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

}  // namespace orbika::platform::win
