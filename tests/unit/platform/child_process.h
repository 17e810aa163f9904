#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orbika::testing {

// A real child process whose standard input and output are pipes to the test, which talks to it a
// line at a time. Destroying it closes its input, kills it if it still runs and reaps it.
class ChildProcess {
 public:
  // argv[0] is the program's path. Null when it cannot be started.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The next line it wrote, without the line break; what came before end of output when it ends
  // without one, or when nothing arrives for a minute (a hang guard, not a measurement).
  std::string ReadLine();

  // Writes `line` and a line break to its input.
  void WriteLine(const std::string& line);
  // Closes its input, which tells a helper that waits for that to finish.
  void CloseInput();

  // Blocks until it sleeps in a blocking call, such as a wait for an answer it has asked for; a
  // minute at most (a hang guard, not a measurement).
  void WaitUntilAsleep();

  void Signal(int signal);
  // Ends it at once, as SIGKILL does; Wait then returns kKilled.
  void Kill();

  // Reaps it: its exit code, or the negated signal that ended it.
  int Wait();

  pid_t pid() const { return pid_; }

  static constexpr int kKilled = -9;  // -SIGKILL

 private:
  ChildProcess(pid_t pid, std::intptr_t process, std::intptr_t input, std::intptr_t output)
      : pid_(pid), process_(process), input_(input), output_(output) {}

  pid_t pid_;
  std::intptr_t process_;  // the OS's handle on it: the pid again on Linux, a process handle on Windows
  std::intptr_t input_;
  std::intptr_t output_;
  bool reaped_ = false;
};

// The helper program of these tests (platform_test_helper).
const char* HelperPath();

}  // namespace orbika::testing
