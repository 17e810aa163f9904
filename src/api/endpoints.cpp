/*
 * Maps each operation of the service to a method, a path and a JSON body, and turns the Outcome of
 * Client::Do into a Result or Status. Endpoints whose whole reply is one record go through Call,
 * and those that need only success or a decoder of their own mostly through Send. The helpers at
 * the top build paths and bodies, leaving out optional members that were not given. The methods
 * keep no state between calls, and errors pass through unchanged.
 */
#include <fmt/format.h>

#include "api/client.h"

namespace orbika::api {
namespace {

using json::Json;

constexpr std::string_view kPrintAgent = "/api/print-agent";
constexpr std::string_view kPaymentAgent = "/api/payment-agent";
constexpr std::size_t kAckErrorBytes = 250;

std::string PrintAgentPath(std::string_view rest) { return fmt::format("{}{}", kPrintAgent, rest); }

// `text` as one path segment: every byte but the unreserved characters is percent-encoded, so that
// an id from the service can neither leave its place in the path ("/", "?", "#") nor be taken for a
// dot segment that would climb out of it.
std::string PathSegment(std::string_view text) {
  // A text made only of dots has them encoded: ".." becomes "%2E%2E", while "a.b" stays as it is.
  // For an empty text the result is empty too.
  const bool dots = text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '_' || c == '~' || (c == '.' && !dots)) {
      out += c;
    } else {
      // The cast matters for bytes above 0x7F, which are negative where char is signed and would
      // not format as two hex digits. "/" gives "%2F", and a two-byte UTF-8 character gives two
      // such groups.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Json TerminalBody(const PaymentTerminalConfig& t) {
  Json body = Json::object();
  // The empty prefix gives the plain member names that the terminal endpoints take; SettingsBody
  // writes the same record with "pay_" in front, beside the other settings.
  PutTerminalFields(body, t, "");
  return body;
}

// A member that was not given is absent from the body, not null, so a change with just
// PaymentsEnabled false sends {"payments_enabled": false}. An empty change sends {}.
Json SettingsBody(const SettingsChange& change) {
  Json body = Json::object();
  if (change.Printer) body["printer"] = *change.Printer;
  if (change.PaperWidth) body["paper_width"] = *change.PaperWidth;
  if (change.PrintingEnabled) body["printing_enabled"] = *change.PrintingEnabled;
  if (change.PaymentsEnabled) body["payments_enabled"] = *change.PaymentsEnabled;
  // Clearing and setting exclude each other in one request: with both given, no terminal field is
  // sent.
  if (change.ClearTerminal) {
    body["pay_clear"] = true;
  } else if (change.Terminal) {
    PutTerminalFields(body, *change.Terminal, "pay_");
  }
  return body;
}

// Any JSON value will do: its content is not used, but an answer that is not JSON is a fault.
Status AnyJson(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  return Ok();
}

}  // namespace

// The definition sits in this source file, so Call can be used only by code here; another source
// file would have no body to instantiate. T needs a default value and a Read overload.
template <class T>
Result<T> Client::Call(const Context& ctx, std::string_view method, std::string_view path,
                       const std::optional<Json>& body) const {
  T reply{};
  // The decoder holds a reference to `reply`, which is sound because Do runs it before returning.
  // A 204 skips it, and the caller then gets a default T as a success.
  const Outcome outcome = Do(ctx, method, path, body, DecodeInto(reply));
  if (!outcome.ok()) return *outcome.error;
  return reply;
}

Status Client::Send(const Context& ctx, std::string_view method, std::string_view path, const std::optional<Json>& body,
                    const ReplyDecoder& decode) const {
  // With no decoder the body of a 2xx answer is not looked at, so the status alone decides.
  const Outcome outcome = Do(ctx, method, path, body, decode);
  if (!outcome.ok()) return *outcome.error;
  return Ok();
}

Result<PairResponse> Client::Pair(const Context& ctx, std::string_view code, std::string_view name, std::string_view os,
                                  std::string_view version) const {
  const Json body = {{"code", code}, {"name", name}, {"os", os}, {"version", version}};
  return Call<PairResponse>(ctx, "POST", PrintAgentPath("/pair"), body);
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, const std::vector<std::string>& printers,
                                            std::string_view os, std::string_view version) const {
  Json list = Json::array();  // an empty list must go out as [], never null
  for (const auto& p : printers) list.push_back(p);
  const Json body = {{"printers", std::move(list)}, {"os", os}, {"version", version}};
  return Call<HeartbeatResponse>(ctx, "POST", PrintAgentPath("/heartbeat"), body);
}

Result<ServerConfig> Client::Settings(const Context& ctx, const SettingsChange& change) const {
  auto reply = Call<ConfigReply>(ctx, "POST", PrintAgentPath("/settings"), SettingsBody(change));
  if (!reply) return reply.error();
  // The configuration comes wrapped in a reply record; only that inner part is moved out to the
  // caller.
  return std::move(reply->Config);
}

Result<PrintersReply> Client::ListPrinters(const Context& ctx) const {
  return Call<PrintersReply>(ctx, "GET", PrintAgentPath("/printers"), std::nullopt);
}

Result<PrintersReply> Client::AddPrinter(const Context& ctx, std::string_view systemName, std::string_view purpose,
                                         std::int64_t paperWidth) const {
  const Json body = {{"system_name", systemName}, {"purpose", purpose}, {"paper_width", paperWidth}};
  return Call<PrintersReply>(ctx, "POST", PrintAgentPath("/printers"), body);
}

Result<PrintersReply> Client::UpdatePrinter(const Context& ctx, std::int64_t id, const PrinterChange& change) const {
  // Starts as an object so that a change with nothing set still goes out as {} and not as null.
  Json body = Json::object();
  if (change.Purpose) body["purpose"] = *change.Purpose;
  if (change.PaperWidth) body["paper_width"] = *change.PaperWidth;
  if (change.AutoPrint) body["auto_print"] = *change.AutoPrint;
  return Call<PrintersReply>(ctx, "PUT", PrintAgentPath(fmt::format("/printers/{}", id)), body);
}

Result<PrintersReply> Client::DeletePrinter(const Context& ctx, std::int64_t id) const {
  return Call<PrintersReply>(ctx, "DELETE", PrintAgentPath(fmt::format("/printers/{}", id)), std::nullopt);
}

Result<TerminalsReply> Client::AddPaymentTerminal(const Context& ctx, const PaymentTerminalConfig& terminal) const {
  return Call<TerminalsReply>(ctx, "POST", PrintAgentPath("/payment-terminals"), TerminalBody(terminal));
}

Result<TerminalsReply> Client::UpdatePaymentTerminal(const Context& ctx, std::int64_t id,
                                                     const PaymentTerminalConfig& terminal) const {
  Json body = TerminalBody(terminal);
  // Taken from the record, not fixed here: serverRecord fills Enabled with true, so a caller that
  // wants the terminal off must set it to false before this call.
  body["enabled"] = terminal.Enabled;
  return Call<TerminalsReply>(ctx, "PUT", PrintAgentPath(fmt::format("/payment-terminals/{}", id)), body);
}

Result<TerminalsReply> Client::DeletePaymentTerminal(const Context& ctx, std::int64_t id) const {
  return Call<TerminalsReply>(ctx, "DELETE", PrintAgentPath(fmt::format("/payment-terminals/{}", id)), std::nullopt);
}

Result<std::optional<Job>> Client::NextJob(const Context& ctx) const {
  std::optional<Job> job;
  // `job` starts as none and is filled only by the decoder, so a 204, for which Do runs no
  // decoder, leaves it none. That is a success, not an error.
  const auto decode = [&job](std::string_view body) { return DecodeNextJob(body, job); };
  if (auto s = Send(ctx, "GET", PrintAgentPath("/jobs/next"), std::nullopt, decode); !s) return s.error();
  return job;
}

Status Client::Ack(const Context& ctx, std::int64_t jobID, bool success, std::string_view errorText) const {
  Json body = {{"status", success ? "done" : "failed"}};
  // A text of 300 bytes is cut to its first 250 and a shorter one goes whole. A successful job
  // carries no "error" member, whatever text was passed.
  if (!success) body["error"] = errorText.substr(0, kAckErrorBytes);
  return Send(ctx, "POST", PrintAgentPath(fmt::format("/jobs/{}/ack", jobID)), body);
}

Result<std::optional<PaymentOperation>> Client::NextPaymentOperation(const Context& ctx) const {
  // Calls Do directly because the body is read by DecodeNextOperation and only one member of the
  // reply is handed on. The lambda fills `reply` before Do returns.
  NextOperationReply reply;
  const Outcome outcome = Do(ctx, "GET", fmt::format("{}/operations/next", kPaymentAgent), std::nullopt,
                             [&reply](std::string_view body) { return DecodeNextOperation(body, reply); });
  if (!outcome.ok()) return *outcome.error;
  return std::move(reply.Operation);
}

Status Client::ReportPaymentResult(const Context& ctx, std::string_view operationID,
                                   const PaymentResultPayload& payload) const {
  // This id is text from the service, unlike the integer ids in the other paths, so it is escaped
  // before it joins the path. AnyJson makes a 200 with an HTML page fail instead of passing for a
  // stored result; a 204 has no body to check and succeeds.
  return Send(ctx, "POST", fmt::format("{}/operations/{}/result", kPaymentAgent, PathSegment(operationID)),
              ToJson(payload), AnyJson);
}

Status Client::Goodbye(const Context& ctx) const {
  // An empty object rather than no body, so the request carries {} and the JSON Content-Type line.
  // Unpair does the same.
  return Send(ctx, "POST", PrintAgentPath("/goodbye"), Json::object());
}

Status Client::Unpair(const Context& ctx) const { return Send(ctx, "POST", PrintAgentPath("/unpair"), Json::object()); }

}  // namespace orbika::api
