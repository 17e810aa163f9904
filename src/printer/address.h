#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbika::printer {

// Names of network printers start with this prefix (lower case only); the configuration keeps
// their addresses without it.
inline constexpr std::string_view kTcpPrefix = "tcp://";

// The port a receipt printer listens on for raw data when none is given.
inline constexpr std::string_view kDefaultPort = "9100";

// The address typed by a person or stored anywhere, as "host:port" ("[host]:port" for IPv6), with
// an optional "tcp://" in front and port 9100 when none is given. Fails with "invalid address %q"
// (the text as given) or "invalid port %q" (the port's text).
Result<std::string> NormalizeNetworkAddr(std::string_view text);

struct KnownAddresses {
  std::vector<std::string> addresses;
  bool added = false;  // the caller saves `addresses` into the configuration
};

// `known`, with every candidate that is a "tcp://" name of a new address appended in normalised form.
KnownAddresses EnsureNetworkKnown(std::span<const std::string> known, std::span<const std::string> candidates);

}  // namespace orbika::printer
