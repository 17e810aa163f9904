#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace orbika::api {

// Records exchanged with the service. Readers follow the rules of base/json.h: members missing
// from a reply keep their empty value, unknown members are ignored, keys match without regard to
// case, and a member of the wrong type fails the whole reply.

// A payment terminal as the service stores it.
struct PaymentTerminalConfig {
  std::int64_t ID = 0;
  std::string Provider;
  std::string Name;
  std::string Transport;
  std::string Address;
  std::string TerminalID;
  std::string ExchangeDir;
  std::string CLIPath;
  std::string CLIArgs;
  bool PrintSlip = false;
  bool Enabled = false;
  bool PaymentsEnabled = false;

  bool operator==(const PaymentTerminalConfig&) const = default;
};

// The service's settings for this device.
struct ServerConfig {
  std::string Printer;
  std::int64_t PaperWidth = 0;
  std::int64_t PollSeconds = 0;
  std::int64_t HeartbeatSeconds = 0;
  bool PrintingEnabled = false;
  bool PaymentsEnabled = false;
  std::optional<PaymentTerminalConfig> PaymentTerminal;  // the older single-terminal form
  std::optional<std::vector<PaymentTerminalConfig>> PaymentTerminals;

  bool operator==(const ServerConfig&) const = default;
};

// A printer registered for the venue.
struct VenuePrinter {
  std::int64_t ID = 0;
  std::string Name;
  std::string SystemName;
  std::string Purpose;
  std::int64_t PaperWidth = 0;
  bool AutoPrint = false;
  bool OpenDrawer = false;

  bool operator==(const VenuePrinter&) const = default;
};

struct Venue {
  std::string Name;
  std::string LogoURL;

  bool operator==(const Venue&) const = default;
};

struct Device {
  std::int64_t ID = 0;
  std::string Name;

  bool operator==(const Device&) const = default;
};

struct PairResponse {
  std::string Token;
  api::Device Device;
  api::Venue Venue;
  ServerConfig Config;
};

struct HeartbeatResponse {
  ServerConfig Config;
  // Absent or null: the service said nothing about printers; an empty list: it has none.
  std::optional<std::vector<VenuePrinter>> Printers;
  api::Venue Venue;
};

// The answer of every printer-management request.
struct PrintersReply {
  std::vector<VenuePrinter> Printers;
  ServerConfig Config;
  std::optional<VenuePrinter> Printer;
};

// The answer of every terminal-management request.
struct TerminalsReply {
  std::optional<PaymentTerminalConfig> PaymentTerminal;
  std::vector<PaymentTerminalConfig> PaymentTerminals;
  ServerConfig Config;
};

struct ConfigReply {
  ServerConfig Config;
};

// A print job. The receipt document stays the bytes it came as until the print pipeline reads it.
struct Job {
  std::int64_t ID = 0;
  std::string Type;
  std::string Printer;
  std::int64_t PaperWidth = 0;
  std::string Document;  // empty when the job had none
  // Why the job could not be read, when only its id could; empty otherwise.
  std::string DecodeError;
};

// A card payment to carry out.
struct PaymentOperation {
  std::string ID;
  std::string AttemptID;
  std::int64_t OrderID = 0;
  std::string Status;
  std::int64_t AmountCents = 0;  // minor currency units
  std::string Currency;
  std::string PaymentMethod;
  std::string Provider;
  std::optional<std::int64_t> VenuePaymentTerminalID;
  std::optional<PaymentTerminalConfig> Terminal;
  // Why the operation could not be read, when only its id (and attempt id) could; empty otherwise.
  std::string DecodeError;
};

struct NextOperationReply {
  std::optional<PaymentOperation> Operation;
};

// The outcome of a payment, as reported to the service.
struct PaymentResultPayload {
  std::string AttemptID;
  std::string Status;
  std::string ProviderTransactionID;
  std::string ProviderReference;
  std::string TerminalReference;
  std::string ResultCode;
  std::string ResultMessage;
  std::string CorrelationID;
  bool PayStarted = false;
};

// The body of the service's error answers.
struct ErrorBody {
  std::string Message;
  std::string Code;
};

Status Read(const json::Json& value, PaymentTerminalConfig& out);
Status Read(const json::Json& value, ServerConfig& out);
Status Read(const json::Json& value, VenuePrinter& out);
Status Read(const json::Json& value, Venue& out);
Status Read(const json::Json& value, Device& out);
Status Read(const json::Json& value, PairResponse& out);
Status Read(const json::Json& value, HeartbeatResponse& out);
Status Read(const json::Json& value, PrintersReply& out);
Status Read(const json::Json& value, TerminalsReply& out);
Status Read(const json::Json& value, ConfigReply& out);
Status Read(const json::Json& value, Job& out);  // all but the document
Status Read(const json::Json& value, PaymentOperation& out);
Status Read(const json::Json& value, NextOperationReply& out);
Status Read(const json::Json& value, ErrorBody& out);

// The answer to a job poll, read from its bytes: none for a null or absent "job". The document is
// taken over as its bytes, neither parsed nor written anew here, so its size and depth are judged by
// the print pipeline alone. A job that does not decode but has a readable id (an integer, or one
// written as a string) comes back with only that id and DecodeError, so that it can be failed rather
// than handed out for ever.
Status DecodeNextJob(std::string_view body, std::optional<Job>& out);

// The answer of operations/next. An operation that does not decode is still returned when its id
// can be read, with only its ids and DecodeError set, so that it can be refused and reported.
Status DecodeNextOperation(std::string_view body, NextOperationReply& out);

// Writers for what the service receives; members in table order, empty ones left out where the
// service expects that.
json::Json ToJson(const PaymentTerminalConfig& terminal);  // "id" left out when 0
// The terminal's settings, from "provider" to "print_slip", each key after `prefix` ("pay_" in a
// settings change).
void PutTerminalFields(json::Json& out, const PaymentTerminalConfig& terminal, std::string_view prefix);
json::Json ToJson(const ServerConfig& config);             // terminals left out when empty
json::Json ToJson(const PaymentResultPayload& payload);    // optional texts and false left out

}  // namespace orbika::api
