#pragma once

#include "desktop/app.h"
#include "desktop/bridge/operation.h"

namespace orbika::desktop {

// Every page operation of `app` by the name the page calls it with. `app` must outlive the bridge.
bridge::Catalogue PageOperations(App& app);

}  // namespace orbika::desktop
