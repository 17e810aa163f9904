#pragma once

#include <string>
#include <string_view>

#include "api/messages.h"
#include "base/result.h"

namespace orbika::payment {

// The journal's stored form of a result report: exactly the JSON the service receives, empty members left out.
std::string EncodeReport(const api::PaymentResultPayload& report);

// Reads a stored report back into the same record; members of a wrong type are an error.
Result<api::PaymentResultPayload> DecodeReport(std::string_view text);

}  // namespace orbika::payment
