#pragma once

// The fake service's routes as its Requests and WaitFor name them, and a device token of the
// service's form, shared by every test that talks to the fake service.

#include <string_view>

namespace orbika::testing {

inline constexpr std::string_view kPairRoute = "POST /api/print-agent/pair";
inline constexpr std::string_view kUnpairRoute = "POST /api/print-agent/unpair";
inline constexpr std::string_view kHeartbeat = "POST /api/print-agent/heartbeat";
inline constexpr std::string_view kSettings = "POST /api/print-agent/settings";
inline constexpr std::string_view kNextJob = "GET /api/print-agent/jobs/next";
inline constexpr std::string_view kGoodbye = "POST /api/print-agent/goodbye";
inline constexpr std::string_view kTerminals = "POST /api/print-agent/payment-terminals";
inline constexpr std::string_view kNextOperation = "GET /api/payment-agent/operations/next";
inline constexpr std::string_view kUpdateManifest = "GET /print-agent/update-manifest";

// A device token of the service's form; it must never reach a log.
inline constexpr std::string_view kDeviceToken = "orb_0123456789abcdefghijABCDEFGHIJ01";

}  // namespace orbika::testing
