/*
 * Turns the service's JSON replies into plain records and writes records back as JSON. A reader is
 * a table that binds member names to fields of `out` and leaves the matching and type checks to
 * ReadFields; records nested in a reply have their own tables here. DecodeNextOperation adds a
 * second, lenient pass over the same parsed value when the strict table fails. The writers build
 * their objects by hand, so a key that is both read and written stands in two places and has to be
 * changed in both.
 */
#include "api/messages.h"

namespace orbika::api {

using json::Bind;
using json::Json;
using json::ReadFields;

// ToJson and PutTerminalFields write the same keys. A member added only here would be lost when a
// terminal is read and then written again.
Status Read(const Json& value, PaymentTerminalConfig& out) {
  return ReadFields(value, {
                               Bind("id", out.ID),
                               Bind("provider", out.Provider),
                               Bind("name", out.Name),
                               Bind("transport", out.Transport),
                               Bind("address", out.Address),
                               Bind("terminal_id", out.TerminalID),
                               Bind("exchange_dir", out.ExchangeDir),
                               Bind("cli_path", out.CLIPath),
                               Bind("cli_args", out.CLIArgs),
                               Bind("print_slip", out.PrintSlip),
                               Bind("enabled", out.Enabled),
                               Bind("payments_enabled", out.PaymentsEnabled),
                           });
}

// The single terminal and the list are read independently, and neither is filled from the other. A
// reply with only "payment_terminal" leaves PaymentTerminals unset, so whoever uses the config has
// to look at both.
Status Read(const Json& value, ServerConfig& out) {
  return ReadFields(value, {
                               Bind("printer", out.Printer),
                               Bind("paper_width", out.PaperWidth),
                               Bind("poll_seconds", out.PollSeconds),
                               Bind("heartbeat_seconds", out.HeartbeatSeconds),
                               Bind("printing_enabled", out.PrintingEnabled),
                               Bind("payments_enabled", out.PaymentsEnabled),
                               Bind("payment_terminal", out.PaymentTerminal),
                               Bind("payment_terminals", out.PaymentTerminals),
                           });
}

Status Read(const Json& value, VenuePrinter& out) {
  return ReadFields(value, {
                               Bind("id", out.ID),
                               Bind("name", out.Name),
                               Bind("system_name", out.SystemName),
                               Bind("purpose", out.Purpose),
                               Bind("paper_width", out.PaperWidth),
                               Bind("auto_print", out.AutoPrint),
                               Bind("open_drawer", out.OpenDrawer),
                           });
}

Status Read(const Json& value, Venue& out) {
  return ReadFields(value, {Bind("name", out.Name), Bind("logo_url", out.LogoURL)});
}

Status Read(const Json& value, Device& out) { return ReadFields(value, {Bind("id", out.ID), Bind("name", out.Name)}); }

Status Read(const Json& value, PairResponse& out) {
  return ReadFields(value, {
                               Bind("token", out.Token),
                               Bind("device", out.Device),
                               Bind("venue", out.Venue),
                               Bind("config", out.Config),
                           });
}

Status Read(const Json& value, HeartbeatResponse& out) {
  return ReadFields(value, {Bind("config", out.Config), Bind("printers", out.Printers), Bind("venue", out.Venue)});
}

// Unlike in HeartbeatResponse, the list is no optional here, so a reply without "printers" and one
// with an empty list give the same result.
Status Read(const Json& value, PrintersReply& out) {
  return ReadFields(value, {Bind("printers", out.Printers), Bind("config", out.Config), Bind("printer", out.Printer)});
}

// The top-level terminals and those inside "config" land in separate fields; nothing here checks
// that they agree.
Status Read(const Json& value, TerminalsReply& out) {
  return ReadFields(value, {
                               Bind("payment_terminal", out.PaymentTerminal),
                               Bind("payment_terminals", out.PaymentTerminals),
                               Bind("config", out.Config),
                           });
}

Status Read(const Json& value, ConfigReply& out) { return ReadFields(value, {Bind("config", out.Config)}); }

// "document" is left out of the table on purpose: DecodeNextJob puts null in its place before
// parsing and fills Document from the raw bytes once this read has succeeded. DecodeError is no
// member of the reply either; the decoder sets it.
Status Read(const Json& value, Job& out) {
  return ReadFields(value, {
                               Bind("id", out.ID),
                               Bind("type", out.Type),
                               Bind("printer", out.Printer),
                               Bind("paper_width", out.PaperWidth),
                           });
}

// VenuePaymentTerminalID and Terminal are optional, so a missing value can be told from 0 or from
// a terminal with empty fields. DecodeError stays empty here, which marks an operation that was
// read in full.
Status Read(const Json& value, PaymentOperation& out) {
  return ReadFields(value, {
                               Bind("id", out.ID),
                               Bind("attempt_id", out.AttemptID),
                               Bind("order_id", out.OrderID),
                               Bind("status", out.Status),
                               Bind("amount_cents", out.AmountCents),
                               Bind("currency", out.Currency),
                               Bind("payment_method", out.PaymentMethod),
                               Bind("provider", out.Provider),
                               Bind("venue_payment_terminal_id", out.VenuePaymentTerminalID),
                               Bind("terminal", out.Terminal),
                           });
}

Status Read(const Json& value, NextOperationReply& out) {
  return ReadFields(value, {Bind("operation", out.Operation)});
}

// Tries the strict table first and falls back to the ids alone. For {"operation": {"id": "a1",
// "attempt_id": "t1", "amount_cents": "12"}} the strict read fails on the amount, and the result
// is an operation with ID "a1", AttemptID "t1" and the error text in DecodeError.
Status DecodeNextOperation(std::string_view body, NextOperationReply& out) {
  auto parsed = json::Parse(body);
  // Text that is not JSON has no ids to rescue, so the parse error is returned and `out` is left
  // as it was.
  if (!parsed) return parsed.error();
  // The first error is kept because it names the real cause: it is returned if the rescue fails
  // and becomes DecodeError if it succeeds.
  const Status strict = Read(*parsed, out);
  if (strict) return strict;
  // Only the ids, each read on its own: a wrong type elsewhere must not hide them.
  json::Json operation;
  // Bound as raw JSON, the operation is picked out without checking the types of its members,
  // which is what failed above.
  if (!ReadFields(*parsed, {Bind("operation", operation)})) return strict;
  // A fresh record, so that nothing the strict pass may have stored in `out` is mixed with the
  // rescued ids.
  PaymentOperation ids;
  (void)ReadFields(operation, {Bind("id", ids.ID)});
  (void)ReadFields(operation, {Bind("attempt_id", ids.AttemptID)});
  // The id alone decides. An unreadable attempt id leaves AttemptID empty and the operation is
  // still returned, while an id that is missing, unreadable or an empty string gives the strict
  // error.
  if (ids.ID.empty()) return strict;
  ids.DecodeError = strict.error().Text();
  // The status is Ok from here on, so a caller must look at DecodeError before acting: the amount
  // is still 0 and the terminal unset.
  out.Operation = std::move(ids);
  return Ok();
}

Status Read(const Json& value, ErrorBody& out) {
  return ReadFields(value, {Bind("message", out.Message), Bind("code", out.Code)});
}

// Writes each setting even when it is empty or false, and replaces a key that `out` already has.
// The id and the two enabled switches are not included; a caller that needs them adds them itself.
// With the prefix "pay_", "cli_path" becomes "pay_cli_path".
void PutTerminalFields(Json& out, const PaymentTerminalConfig& t, std::string_view prefix) {
  const auto put = [&](std::string_view key, const auto& value) { out[std::string(prefix).append(key)] = value; };
  put("provider", t.Provider);
  put("name", t.Name);
  put("transport", t.Transport);
  put("address", t.Address);
  put("terminal_id", t.TerminalID);
  put("exchange_dir", t.ExchangeDir);
  put("cli_path", t.CLIPath);
  put("cli_args", t.CLIArgs);
  put("print_slip", t.PrintSlip);
}

Json ToJson(const PaymentTerminalConfig& t) {
  Json out = Json::object();
  json::PutUnlessEmpty(out, "id", t.ID);
  PutTerminalFields(out, t, "");
  out["enabled"] = t.Enabled;
  out["payments_enabled"] = t.PaymentsEnabled;
  return out;
}

// The six plain settings are written whatever their value, so 0, false and empty texts reach the
// reader as such.
Json ToJson(const ServerConfig& c) {
  Json out = {
      {"printer", c.Printer},
      {"paper_width", c.PaperWidth},
      {"poll_seconds", c.PollSeconds},
      {"heartbeat_seconds", c.HeartbeatSeconds},
      {"printing_enabled", c.PrintingEnabled},
      {"payments_enabled", c.PaymentsEnabled},
  };
  if (c.PaymentTerminal) out["payment_terminal"] = ToJson(*c.PaymentTerminal);
  // An unset list and an empty one both produce no key, so the difference between them does not
  // survive writing and reading back.
  if (c.PaymentTerminals && !c.PaymentTerminals->empty()) {
    Json list = Json::array();
    for (const auto& t : *c.PaymentTerminals) list.push_back(ToJson(t));
    out["payment_terminals"] = std::move(list);
  }
  return out;
}

// Only the attempt id and the status are certain to be present. A payload with AttemptID "t1",
// Status "approved" and nothing else set becomes {"attempt_id": "t1", "status": "approved"}.
Json ToJson(const PaymentResultPayload& p) {
  Json out = {{"attempt_id", p.AttemptID}, {"status", p.Status}};
  json::PutUnlessEmpty(out, "provider_transaction_id", p.ProviderTransactionID);
  json::PutUnlessEmpty(out, "provider_reference", p.ProviderReference);
  json::PutUnlessEmpty(out, "terminal_reference", p.TerminalReference);
  json::PutUnlessEmpty(out, "result_code", p.ResultCode);
  json::PutUnlessEmpty(out, "result_message", p.ResultMessage);
  json::PutUnlessEmpty(out, "correlation_id", p.CorrelationID);
  json::PutUnlessEmpty(out, "pay_started", p.PayStarted);
  return out;
}

}  // namespace orbika::api
