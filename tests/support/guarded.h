#pragma once
#include "base/context.h"

namespace orbika::testing {

// Ends a wait that would otherwise hang after a minute, so the test fails instead; never a measurement.
Context Guarded();

}  // namespace orbika::testing
