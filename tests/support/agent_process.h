#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"

namespace orbika::testing {

// A program under test started as a real child process: its own process group, standard input from
// the null device, its output captured. Destroying it kills and reaps it if it was not waited for.
class AgentProcess {
 public:
  // Waits end after this long at most: a guard against a hang, never a measurement.
  static constexpr std::chrono::seconds kWaitLimit{60};

  // Starts `program` with `args` in the current environment.
  static Result<AgentProcess> Start(const std::filesystem::path& program, std::vector<std::string> args);
  // The same with its standard output going to `out`, so that a test can read it while it runs
  // (with WaitForText); only its standard error is captured then.
  static Result<AgentProcess> Start(const std::filesystem::path& program, std::vector<std::string> args,
                                    const std::filesystem::path& out);

  // Sends the polite termination request (SIGTERM), as a logout or `kill` does.
  void Terminate() const;
  // Sends SIGHUP, as closing the terminal or SSH session that started the program does.
  void Hangup() const;
  // Sends SIGINT, as Ctrl+C in its terminal does (Wine makes it the console's Ctrl+C event).
  void Interrupt() const;
  // Sends SIGKILL, as a crash ends it: nothing of its shutdown runs.
  void Kill() const;

  // Waits until the program ends and reaps it; after kWaitLimit it is killed and `interrupted` set.
  Result<platform::ProcessOutcome> Wait();

  std::int64_t id() const { return child_.id(); }

 private:
  explicit AgentProcess(platform::ChildProcess child) : child_(std::move(child)) {}
  void Signal(int signal) const;

  platform::ChildProcess child_;
};

}  // namespace orbika::testing
