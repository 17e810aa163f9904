#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "payment/adapter.h"

namespace orbika::payment {

// The development simulator: answers payments without any terminal, as a named scenario says
// ("approved", "declined", "unknown", "slow", "recover_approved" ...), so that the whole payment
// path can be tried on a desk.
class DevAdapter final : public Adapter {
 public:
  // The simulated wait and the references' time run on `clock`.
  explicit DevAdapter(Clock& clock) : clock_(clock) {}

  std::string Scenario;   // as selected; compared trimmed and lower-cased
  orbika::Logger Logger;  // "[pay-dev] " lines; the default drops them

  // Never waits and never fails.
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  // "slow" waits 3 seconds on the clock, ending early when `ctx` ends.
  Outcome Pay(const Context& ctx, const Request& request) override;

 private:
  Clock& clock_;
};

// Trimmed and lower-cased.
std::string normalizeDevScenario(std::string_view scenario);

}  // namespace orbika::payment
