/*
 * Pairs this computer from the command line and words the outcome for a person. PairComputer
 * checks the code and the settings, chooses a server, makes one time-limited request and reduces
 * the result to a short code; PairMessage turns that code into a sentence.
 */
#include "desktop/pair_command.h"

#include <fmt/format.h>

#include <chrono>

#include "agent/pairing.h"
#include "api/client.h"
#include "base/context.h"
#include "base/quote.h"
#include "base/strings.h"
#include "config/config.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kPairLimit = 20s;

// `detail` depends on the code: error text for "save_failed" and "network", the venue's name for
// "already_paired". An empty `server` means that none had been chosen yet.
PairOutcome Failed(std::string code, std::string detail = {}, std::string server = {}) {
  return {.result = {.code = std::move(code), .detail = std::move(detail)}, .server = std::move(server)};
}

}  // namespace

PairOutcome PairComputer(const PairArgs& args, const Logger& logger) {
  if (TrimSpace(args.code).empty()) return Failed("bad_code");
  const auto cfg = config::LoadChecked();
  if (!cfg) return Failed("save_failed", cfg.error().Text());
  // A DeviceID other than 0 counts as paired. Checking before the request means that a refusal
  // contacts no server.
  if (cfg->DeviceID != 0 && !args.force) {
    return Failed("already_paired", cfg->VenueName, cfg->Server);
  }

  const std::string name = agent::DeviceName(args.name);
  std::string server(TrimSpace(args.server));
  // The first server that is not blank wins: the argument, the configuration, then the default.
  // `--server " "` is trimmed to nothing and so falls through to the configured one.
  if (server.empty()) server = TrimSpace(cfg->Server);
  if (server.empty()) server = agent::DefaultServer();

  auto [ctx, cancel] = WithTimeout(Context::Background(), kPairLimit);
  auto reply = agent::Pair(ctx, server, args.code, name);
  cancel();
  if (!reply) {
    // Null when the failure carries no HTTP status; that case and statuses other than 422 and 429
    // end as "network".
    const api::HTTPError* status = api::AsHttpError(reply.error());
    if (status != nullptr && status->Status == 422) return Failed("bad_code", {}, server);
    if (status != nullptr && status->Status == 429) return Failed("too_many", {}, server);
    return Failed("network", reply.error().Text(), server);
  }
  logger.Printf("paired as {}", Quote(name));
  return {.result = agent::OpResult::Ok(), .reply = std::move(*reply), .server = server};
}

std::string PairMessage(const PairOutcome& outcome) {
  const agent::OpResult& r = outcome.result;
  // Only a successful outcome has `reply` set, so it is read in this branch alone.
  if (r.ok) {
    return fmt::format("paired with venue {} as device {} (server {})", Quote(outcome.reply->Venue.Name),
                       Quote(outcome.reply->Device.Name), outcome.server);
  }
  // The code covers two cases, told apart by `server`: empty when the code was blank and nothing
  // was sent, set when the server answered 422.
  if (r.code == "bad_code") {
    return outcome.server.empty()
               ? "the pairing code is empty"
               : fmt::format("{} did not accept the pairing code; check it on the website", outcome.server);
  }
  if (r.code == "too_many") return "too many pairing attempts; wait a minute, then try again";
  if (r.code == "save_failed") return fmt::format("cannot read the settings: {}", r.detail);
  if (r.code == "already_paired") {
    const std::string venue = r.detail.empty() ? std::string() : " with venue " + Quote(r.detail);
    return fmt::format("this computer is already paired{} (server {}); --force replaces that pairing", venue,
                       outcome.server);
  }
  return fmt::format("cannot pair with {}: {}", outcome.server, r.detail);
}

}  // namespace orbika::desktop
