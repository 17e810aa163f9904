#pragma once

#include "base/error.h"

namespace orbika::agent {

// "agent is not paired": no device token, device id or server; compared by identity.
const Error& ErrNotPaired();

// "no preview": the agent keeps no document of that print job; compared by identity.
const Error& ErrNoPreview();

}  // namespace orbika::agent
