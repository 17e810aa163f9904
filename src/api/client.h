#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/messages.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/http.h"

namespace orbika::api {

// An answer with an error status. Carried as the detail of an Error: find it with AsHttpError.
struct HTTPError {
  int Status = 0;
  std::string Code;     // the answer's "code", or empty
  std::string Message;  // the answer's "message", or empty

  // "server error 422: message", or "server error 500" without a message.
  std::string Text() const;
};

// The HTTPError carried by `err` or anything it wraps, or nullptr.
const HTTPError* AsHttpError(const Error& err);

// The service disconnected this device on the website; compared by identity.
const Error& ErrRevoked();

// "OrbikaAgent/<version> (<os>; <arch>)".
std::string UserAgent();

// The time and size limits of every request. Tests shorten them; everyone else keeps the defaults.
using ClientLimits = platform::HttpLimits;

// Decodes a successful answer's body.
using ReplyDecoder = std::function<Status(std::string_view body)>;

// A decoder that reads the body as JSON into `target` with its Read overload.
template <class T>
ReplyDecoder DecodeInto(T& target) {
  return [&target](std::string_view body) { return json::Decode(body, target); };
}

// What one exchange ended with: the answer's status (0 when no answer arrived) and the error.
struct Outcome {
  int status = 0;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// Optional members of a Settings request: only what is given is sent.
struct SettingsChange {
  std::optional<std::string> Printer;
  std::optional<std::int64_t> PaperWidth;
  std::optional<bool> PrintingEnabled;
  std::optional<bool> PaymentsEnabled;
  bool ClearTerminal = false;                     // wins over Terminal
  std::optional<PaymentTerminalConfig> Terminal;  // sent as the pay_* members
};

// Optional members of an UpdatePrinter request: only what is given is sent.
struct PrinterChange {
  std::optional<std::string> Purpose;
  std::optional<std::int64_t> PaperWidth;
  std::optional<bool> AutoPrint;
};

// The client of the point-of-sale service: JSON over HTTP(S) to one server. Copies share one pool
// of idle connections (at most four), so sequential requests reuse a connection; a Client never
// changes after New and may be used from several threads at once.
class Client {
 public:
  // `base` as returned by ValidateServer; an empty token sends no Authorization header.
  static Client New(std::string base, std::string token, std::string userAgent, ClientLimits limits = {});

  const std::string& Base() const;

  // Sends `method` to base + `path` with `body` as JSON (none: no body) and, on a 2xx answer other
  // than 204, hands the body to `decode`. Errors: ErrRevoked() for a 401 "revoked" while holding a
  // token, an HTTPError for other error statuses and 3xx (never followed), "bad server response: …"
  // when decoding fails, and "<method> <url>: <cause>" when no complete answer arrived.
  Outcome Do(const Context& ctx, std::string_view method, std::string_view path,
             const std::optional<json::Json>& body = std::nullopt, const ReplyDecoder& decode = nullptr) const;

  // The service's endpoints. Each returns the errors of Do unchanged.
  Result<PairResponse> Pair(const Context& ctx, std::string_view code, std::string_view name, std::string_view os,
                            std::string_view version) const;
  Result<HeartbeatResponse> Heartbeat(const Context& ctx, const std::vector<std::string>& printers, std::string_view os,
                                      std::string_view version) const;
  Result<ServerConfig> Settings(const Context& ctx, const SettingsChange& change) const;

  Result<PrintersReply> ListPrinters(const Context& ctx) const;
  Result<PrintersReply> AddPrinter(const Context& ctx, std::string_view systemName, std::string_view purpose,
                                   std::int64_t paperWidth) const;
  Result<PrintersReply> UpdatePrinter(const Context& ctx, std::int64_t id, const PrinterChange& change) const;
  Result<PrintersReply> DeletePrinter(const Context& ctx, std::int64_t id) const;

  Result<TerminalsReply> AddPaymentTerminal(const Context& ctx, const PaymentTerminalConfig& terminal) const;
  Result<TerminalsReply> UpdatePaymentTerminal(const Context& ctx, std::int64_t id,
                                               const PaymentTerminalConfig& terminal) const;
  Result<TerminalsReply> DeletePaymentTerminal(const Context& ctx, std::int64_t id) const;

  // None when the service has no job (204, or a null or absent "job").
  Result<std::optional<Job>> NextJob(const Context& ctx) const;
  // The error text is cut at byte 250.
  Status Ack(const Context& ctx, std::int64_t jobID, bool success, std::string_view errorText) const;

  // None when the service has no operation (204, or a null or absent "operation").
  Result<std::optional<PaymentOperation>> NextPaymentOperation(const Context& ctx) const;
  // Fails on a 2xx answer that is not JSON.
  Status ReportPaymentResult(const Context& ctx, std::string_view operationID,
                             const PaymentResultPayload& payload) const;

  Status Goodbye(const Context& ctx) const;
  Status Unpair(const Context& ctx) const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // Do for endpoints that return a record or only an error.
  template <class T>
  Result<T> Call(const Context& ctx, std::string_view method, std::string_view path,
                 const std::optional<json::Json>& body) const;
  Status Send(const Context& ctx, std::string_view method, std::string_view path, const std::optional<json::Json>& body,
              const ReplyDecoder& decode = nullptr) const;

  std::shared_ptr<Shared> shared_;
};

}  // namespace orbika::api
