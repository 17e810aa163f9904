/*
 * Chains start and wait; a failed start returns its error with nothing to reap.
 */
#include "platform/child_process.h"

namespace orbika::platform {

orbika::Result<ProcessOutcome> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  auto child = ChildProcess::Start(spec);
  if (!child) return child.error();
  return child->Wait(ctx);
}

}  // namespace orbika::platform
