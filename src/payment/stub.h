#pragma once

#include "payment/adapter.h"

namespace orbika::payment {

// The adapter used when no terminal is configured: every call answers "unknown" with
// "ADAPTER_NOT_CONFIGURED" and ErrNotConfigured(), so nothing is ever reported as a decision.
class StubAdapter final : public Adapter {
 public:
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;
};

}  // namespace orbika::payment
