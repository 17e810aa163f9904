#pragma once

#include "base/clock.h"
#include "base/log.h"
#include "payment/adapter.h"

namespace orbika::payment {

// Selects the adapter afresh on every call (SelectAdapter: the first configured terminal, or the
// simulator), so that a terminal changed on the control panel or by the service is used by the next
// payment without a restart. The chosen adapter's answer is passed back unchanged.
class DynamicAdapter final : public Adapter {
 public:
  // The chosen adapters wait and time out on `clock`.
  explicit DynamicAdapter(Clock& clock) : clock_(clock) {}

  orbika::Logger Logger;  // handed to the selection; the default drops everything

  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;

 private:
  Clock& clock_;
};

}  // namespace orbika::payment
