#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/messages.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "config/config.h"

namespace orbika::agent {

// The server base URL used when the configuration names none; fixed at build time.
std::string_view DefaultServer();

// The name this computer pairs under: the first of the typed name and the host name that is not
// blank once trimmed, else "Computer"; cut to 120 code points.
std::string DeviceName(std::string_view typed);
std::string deviceName(std::string_view typed, std::string_view hostName);

// Pairs with the service at `server` (checked and normalised first) using the code from its
// website: stores the token, then the server, device, venue, printer and paper width. Nothing is
// stored when the service refuses the code or the token cannot be kept.
Result<api::PairResponse> Pair(const Context& ctx, std::string_view server, std::string_view code,
                               std::string_view name);

// Tells the service when it can (the outcome does not matter), then forgets the pairing. Always
// completes locally; fails only when a stored token may have survived (a keyring out of reach).
Status Unpair(const Context& ctx);

// Deletes the token and clears the pairing fields; the server, network printers, paper width and
// every other setting stay.
void forget();

// What a paired computer talks to the service with.
struct Pairing {
  config::Config cfg;
  api::Client client;
};

// The one answer to "is this computer paired, and how does it talk to the service": the configuration
// as stored, with a device id and a server, and the stored token. ErrNotPaired() when one of them is missing; the file's own error
// when config.json cannot be read as a configuration; an error that Is ErrSecureStoreUnavailable
// when the token's store cannot be asked. Only the first means the computer is not paired.
Result<Pairing> LoadPairing(const Logger& logger = Logger());

// LoadPairing for a configuration already in hand (the loop's, or one just saved).
Result<Pairing> PairingOf(config::Config cfg, const Logger& logger = Logger());

struct Ping {
  std::int64_t elapsedMs = 0;  // 0 when no request was sent
  Status status;
};

// One heartbeat with the printer list, timed; its reply is not applied.
Ping PingServer(const Context& ctx, const Clock& clock = Clock::System());

}  // namespace orbika::agent
