/*
 * Converts a payment report to the JSON text kept in the journal and back, through the message's
 * own ToJson one way and a hand-written list of key bindings the other.
 */
#include "payment/report.h"

#include "base/json.h"

namespace orbika::payment {

std::string EncodeReport(const api::PaymentResultPayload& report) { return json::Dump(api::ToJson(report)); }

Result<api::PaymentResultPayload> DecodeReport(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  // Valid JSON that is not an object, such as a bare number, ends here as a type error before a
  // member is looked up.
  if (!parsed->is_object()) return json::TypeError(*parsed, "object");
  api::PaymentResultPayload r;
  // A member added to the report has to be bound here too, or it is dropped when a stored report
  // is read back.
  auto s = json::ReadFields(*parsed, {
                                         json::Bind("attempt_id", r.AttemptID),
                                         json::Bind("status", r.Status),
                                         json::Bind("provider_transaction_id", r.ProviderTransactionID),
                                         json::Bind("provider_reference", r.ProviderReference),
                                         json::Bind("terminal_reference", r.TerminalReference),
                                         json::Bind("result_code", r.ResultCode),
                                         json::Bind("result_message", r.ResultMessage),
                                         json::Bind("correlation_id", r.CorrelationID),
                                         json::Bind("pay_started", r.PayStarted),
                                     });
  if (!s) return s.error();
  return r;
}

}  // namespace orbika::payment
