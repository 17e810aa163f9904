#pragma once

#include <string>

namespace orbika::desktop {

// The program's icon, 64 pixels square, as a PNG file's bytes: for the tray and the window.
std::string AppIconPNG();

}  // namespace orbika::desktop
