#pragma once

#include <string_view>

namespace orbika::platform {

// Opens an http(s) address in the user's default browser without waiting for it. The address is
// handed over as one argument, never through a shell; anything but http and https is ignored, and
// a failure to start the browser is silent, as the caller has nobody to tell.
void OpenInBrowser(std::string_view url);

// Whether `url` is http or https, whatever the case of its scheme: what OpenInBrowser opens.
bool IsWebAddress(std::string_view url);

}  // namespace orbika::platform
