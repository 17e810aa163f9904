#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/bridge/operation.h"

namespace orbika::desktop::bridge {

inline constexpr std::uint64_t kMaxBody = 1 << 20;
inline constexpr std::string_view kSessionHeader = "X-Orbika-Session";
inline constexpr std::string_view kEventsPath = "/bridge/events";
inline constexpr std::string_view kOperationPrefix = "/bridge/";

// What the gate looks at in a request; absent headers are nullopt.
struct RequestFacts {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetchSite;  // Sec-Fetch-Site
  std::optional<std::string_view> session;    // X-Orbika-Session
  std::uint64_t contentLength = 0;
};

// The bridge's own facts the gate checks requests against.
struct GateKeys {
  int port = 0;
  std::string_view secret;
  const Catalogue* operations = nullptr;
};

struct Refusal {
  int status = 0;
  std::string_view reason;  // short, for the log and the answer; never a header's value
};

// Every check a request passes before anything runs, in order: the Host is ours (DNS rebinding), the
// Origin and Sec-Fetch-Site are ours when present (a foreign page's requests), the secret matches on
// /bridge/, the operation exists, the method fits, the declared body is not too large.
std::optional<Refusal> Check(const RequestFacts& request, const GateKeys& keys);

// Compares in time that depends on the lengths only, so an attacker cannot find the secret byte by byte.
bool SameSecret(std::string_view given, std::string_view expected);

}  // namespace orbika::desktop::bridge
