/*
 * Stores the request awaiting a reply as a small JSON object and reads it back, also after a
 * restart.
 */
#include "payment/exchange_pending.h"

#include <system_error>

#include "base/json.h"
#include "base/path.h"
#include "platform/files.h"

namespace orbika::payment {

std::optional<PendingRequest> ReadPendingRequest(const std::filesystem::path& file) {
  auto bytes = platform::ReadFile(file);
  // Only a missing file means no record; any other read failure falls through and counts as a
  // damaged one.
  if (!bytes && IsNotFound(bytes.error())) return std::nullopt;
  PendingRequest pending;
  std::string since;
  json::Json parsed;
  const bool read = bytes && json::Decode(*bytes, parsed) && parsed.is_object() &&
                    json::ReadFields(parsed, {json::Bind("operation_id", pending.operationID),
                                              json::Bind("request", pending.line), json::Bind("since", since)});
  auto at = ParseRFC3339(since);
  // One bad field discards the whole record; the default time left in its place is old enough for
  // a caller's waiting limit to have passed.
  if (!read || !at || pending.operationID.empty() || pending.line.empty()) return PendingRequest{};
  pending.since = *at;
  return pending;
}

Status WritePendingRequest(const std::filesystem::path& file, const PendingRequest& pending) {
  const json::Json record = {
      {"operation_id", pending.operationID}, {"request", pending.line}, {"since", FormatRFC3339UTC(pending.since)}};
  return platform::WriteFileAtomic(file, json::Dump(record));
}

Status RemovePendingRequest(const std::filesystem::path& file) {
  std::error_code ec;
  // Removing a missing file leaves ec clear, so this can be repeated.
  std::filesystem::remove(file, ec);
  if (ec) return Error::FromErrorCode("remove " + PathText(file), ec);
  return Ok();
}

}  // namespace orbika::payment
