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

// Stands in for an external program that the service named and nobody has confirmed on this
// computer yet: nothing is run. A payment is refused unstarted with "NEEDS_CONFIRMATION"; a status
// question answers "unknown", since it may concern a payment made before the program changed.
class UnconfirmedProgramAdapter final : public Adapter {
 public:
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;
};

}  // namespace orbika::payment
