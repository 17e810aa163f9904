#include "payment/dynamic.h"

#include "payment/select.h"

namespace orbika::payment {

Outcome DynamicAdapter::GetStatus(const Context& ctx, const Request& request) {
  return SelectAdapter(Logger)->GetStatus(ctx, request);
}

Outcome DynamicAdapter::Pay(const Context& ctx, const Request& request) {
  return SelectAdapter(Logger)->Pay(ctx, request);
}

}  // namespace orbika::payment
