#pragma once
// The modes that the platform tests' helper program has on every system; each system's helper adds
// its own and reads its arguments its own way.
#include <string>
#include <string_view>
#include <vector>

namespace orbika::testing::helper {

// A line on standard output, flushed at once: the test reads it as it comes.
void Say(std::string_view line);
void ReadLineOfInput();
void WaitForInputToClose();

// Holds the agent lock on DIR: "locked" or the error, then waits for its input to close.
int Lock(const std::string& dir);

// A launch of the program NAME with ARGS: it reports "ready", claims once it reads a line, and then
// reports "running" (and answers later launches until its input closes), "reply: <text>", or the
// error.
int Claim(const std::string& name, const std::vector<std::string>& args);

// "ready", then waits for its input to close.
int Idle();

}  // namespace orbika::testing::helper
