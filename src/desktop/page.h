#pragma once

#include <span>

#include "base/resources.h"

namespace orbika::desktop {

// The control panel page's files, named as under frontend/, for the bridge to serve.
std::span<const Resource> PageFiles();

}  // namespace orbika::desktop
