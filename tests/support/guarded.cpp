/*
 * Builds a context with a one-minute timeout, keeping only the context from the pair.
 */
#include "guarded.h"

#include <chrono>

namespace orbika::testing {

Context Guarded() { return WithTimeout(Context::Background(), std::chrono::minutes(1)).first; }

}  // namespace orbika::testing
