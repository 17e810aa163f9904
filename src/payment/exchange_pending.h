#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/timestamp.h"

namespace orbika::payment {

// A request this computer wrote into an exchange folder and whose reply has not been taken yet. It
// is kept as a file in the exchange folder, so that it outlives the adapter, the agent and a crash:
// while it exists, no reply in the folder may be taken for any other payment.
struct PendingRequest {
  std::string operationID;  // empty when the record was damaged
  std::string line;         // the request as written; empty when the record was damaged
  WallTime since{};         // written, or when its payment stopped waiting for the reply

  bool operator==(const PendingRequest&) const = default;
};

inline constexpr std::string_view kPendingRequestFile = ".orbika_pending";

// None when there is no record. A damaged record reads as a request of no known operation, written
// long ago, so that it holds nothing up.
std::optional<PendingRequest> ReadPendingRequest(const std::filesystem::path& file);

// Replaces the record in one step, flushed to disk: it must exist before the request does.
Status WritePendingRequest(const std::filesystem::path& file, const PendingRequest& pending);

// A record that is already gone is no error.
Status RemovePendingRequest(const std::filesystem::path& file);

}  // namespace orbika::payment
