#pragma once

#include <filesystem>
#include <string>

namespace orbika::desktop {

// What the agent finds at start, as far as a person starting it needs to know.
struct StartFacts {
  std::string settingsError;  // the configuration or the token's store could not be read
  bool paired = false;
  std::string venue;
  std::string server;
  bool otherCopy = false;  // another copy holds the agent lock
  std::filesystem::path log;
};

// One line saying what the agent is about to do and where its log is, so that a quiet agent never
// looks hung.
std::string StartLine(const StartFacts& facts);

}  // namespace orbika::desktop
