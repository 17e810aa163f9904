/*
 * Asks Windows for the user's default locale name and returns it narrowed.
 */
#include "platform/locale.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace orbika::platform {

std::optional<std::string> UserLocaleName() {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  const int n = ::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
  // 0 means failure; "en-US" gives 6, so 5 characters are kept.
  if (n <= 1) return std::nullopt;  // n counts the NUL
  return win::Narrow(std::wstring_view(name, static_cast<std::size_t>(n - 1)));
}

}  // namespace orbika::platform
