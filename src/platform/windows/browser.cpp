#include "platform/browser.h"

// shellapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

#include "platform/windows/wide.h"

namespace orbika::platform {
void OpenInBrowser(std::string_view url) {
  if (!IsWebAddress(url)) return;
  // The shell hands the address to the handler registered for its scheme, the default browser, as
  // one argument; it returns once the browser is on its way.
  const std::wstring address = win::Wide(url);
  SHELLEXECUTEINFOW info{.cbSize = sizeof(SHELLEXECUTEINFOW),
                         .fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI,
                         .lpVerb = L"open",
                         .lpFile = address.c_str(),
                         .nShow = SW_SHOWNORMAL};
  ::ShellExecuteExW(&info);
}

}  // namespace orbika::platform
