/*
 * Pins the sentence the agent prints at startup, word for word, for four situations: paired,
 * waiting for another copy, not paired, and settings that cannot be read. StartLine gets
 * everything it says from a StartFacts value.
 */
#include "desktop/start_line.h"

#include <gtest/gtest.h>

namespace orbika::desktop {
namespace {

TEST(StartLineTest, SaysWhatTheAgentDoesAndWhereItsLogIs) {
  // One fixed path for all rows, so that the expected lines can be written out in full.
  const std::filesystem::path log = "/home/u/.local/state/OrbikaAgent/agent.log";
  const struct {
    const char* what;
    // Fields a row leaves out keep their defaults. The broken settings row therefore has paired
    // false too, yet its line must report the error and not claim that the computer is unpaired.
    StartFacts facts;
    std::string line;
  } cases[] = {
      {"paired",
       {.paired = true, .venue = "Khinkali House", .server = "https://pos.example", .log = log},
       "orbika-agent: paired with venue \"Khinkali House\" (server https://pos.example); working until Ctrl+C; log: "
       "/home/u/.local/state/OrbikaAgent/agent.log"},
      {"another copy",
       {.paired = true, .venue = "Khinkali House", .server = "https://pos.example", .otherCopy = true, .log = log},
       "orbika-agent: paired with venue \"Khinkali House\", but another copy of the agent is running; waiting for it "
       "to exit; log: /home/u/.local/state/OrbikaAgent/agent.log"},
      {"not paired",
       {.log = log},
       "orbika-agent: this computer is not paired; pair it in the control panel, or with 'orbika-agent --pair "
       "CODE' and this agent starts within 30 s; log: /home/u/.local/state/OrbikaAgent/agent.log"},
      {"broken settings",
       {.settingsError = "config: unexpected end of input", .log = log},
       "orbika-agent: cannot tell whether this computer is paired (config: unexpected end of input); trying "
       "again; log: /home/u/.local/state/OrbikaAgent/agent.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StartLine(c.facts), c.line);
  }
}

}  // namespace
}  // namespace orbika::desktop
