/*
 * Turns the start-up facts into one sentence, choosing the first case that applies: unreadable
 * settings, no pairing, another copy running, or normal work. Every variant ends with the log's
 * path.
 */
#include "desktop/start_line.h"

#include <fmt/format.h>

#include "base/path.h"
#include "base/quote.h"

namespace orbika::desktop {

std::string StartLine(const StartFacts& facts) {
  const std::string log = fmt::format("log: {}", PathText(facts.log));
  // Must come before the pairing test: when reading fails, `paired` may simply still be false, and
  // the person would be told to pair a computer that is already paired.
  if (!facts.settingsError.empty()) {
    return fmt::format("orbika-agent: cannot tell whether this computer is paired ({}); trying again; {}",
                       facts.settingsError, log);
  }
  if (!facts.paired) {
    return fmt::format(
        "orbika-agent: this computer is not paired; pair it in the control panel, or with 'orbika-agent --pair "
        "CODE' and this agent starts within 30 s; {}",
        log);
  }
  const std::string venue = facts.venue.empty() ? std::string("the venue") : "venue " + Quote(facts.venue);
  if (facts.otherCopy) {
    return fmt::format(
        "orbika-agent: paired with {}, but another copy of the agent is running; waiting for it to "
        "exit; {}",
        venue, log);
  }
  return fmt::format("orbika-agent: paired with {} (server {}); working until Ctrl+C; {}", venue, facts.server, log);
}

}  // namespace orbika::desktop
