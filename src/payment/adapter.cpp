#include "payment/adapter.h"

#include "payment/stub.h"

namespace orbika::payment {
namespace {

Outcome NotConfigured() {
  return Outcome{.result = Result{.Status = "unknown",
                                  .ResultCode = "ADAPTER_NOT_CONFIGURED",
                                  .ResultMessage = "Payment terminal (ECR) is not connected"},
                 .error = ErrNotConfigured()};
}

}  // namespace

const Error& ErrNotConfigured() {
  static const Error err = Error::New("payment adapter not configured");
  return err;
}

Outcome StubAdapter::GetStatus(const Context&, const Request&) { return NotConfigured(); }

Outcome StubAdapter::Pay(const Context&, const Request&) { return NotConfigured(); }

}  // namespace orbika::payment
