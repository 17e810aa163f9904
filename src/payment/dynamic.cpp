/*
 * Forwards each call to an adapter selected for that call, so Pay and a later GetStatus may reach
 * different adapters.
 */
#include "payment/dynamic.h"

#include "payment/select.h"

namespace orbika::payment {

Outcome DynamicAdapter::GetStatus(const Context& ctx, const Request& request) {
  return SelectAdapter(Logger, clock_)->GetStatus(ctx, request);
}

Outcome DynamicAdapter::Pay(const Context& ctx, const Request& request) {
  return SelectAdapter(Logger, clock_)->Pay(ctx, request);
}

}  // namespace orbika::payment
