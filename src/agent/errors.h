#pragma once

#include "base/error.h"

namespace orbika::agent {

// "agent is not paired": no device token, device id or server; compared by identity.
const Error& ErrNotPaired();

}  // namespace orbika::agent
