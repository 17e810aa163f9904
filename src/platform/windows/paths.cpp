/*
 * Finds the user's base folders through environment variables.
 */
#include "platform/paths.h"

#include "platform/windows/wide.h"

namespace orbika::platform {

Result<std::filesystem::path> UserConfigBase() {
  std::wstring appData = win::Env(L"APPDATA");
  if (appData.empty()) return Error::New("%APPDATA% is not defined");
  return std::filesystem::path(std::move(appData));
}

std::filesystem::path UserLocalBase() {
  // An empty LOCALAPPDATA falls back to the folder under the profile, whereas an empty APPDATA
  // above is an error.
  if (std::wstring local = win::Env(L"LOCALAPPDATA"); !local.empty()) return local;
  return std::filesystem::path(win::Env(L"USERPROFILE")) / "AppData" / "Local";
}

}  // namespace orbika::platform
