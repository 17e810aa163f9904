#pragma once

#include <optional>
#include <string>

#include "agent/op_result.h"
#include "api/messages.h"
#include "base/log.h"
#include "desktop/command_line.h"

namespace orbika::desktop {

struct PairOutcome {
  // Success, or the page's code: "bad_code", "too_many", "network", "save_failed"; and
  // "already_paired", which only the command line meets (the page pairs only an unpaired computer).
  agent::OpResult result;
  std::optional<api::PairResponse> reply;  // on success
  std::string server;                      // the server that was asked
};

// The page's pairing, checks and codes alike, within its 20-second limit: the typed code and name,
// the given server, else the configured one, else the default. Logs "paired as …" on success.
// Registering autostart and starting the loop are the caller's.
PairOutcome PairComputer(const PairArgs& args, const Logger& logger);

// The outcome as one plain sentence for a person.
std::string PairMessage(const PairOutcome& outcome);

}  // namespace orbika::desktop
