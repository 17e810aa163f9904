#pragma once

#include <sys/types.h>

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

  // Reaps it: its exit code, or the negated signal that ended it.
  int Wait();

  pid_t pid() const { return pid_; }

 private:
  ChildProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

  pid_t pid_;
  int input_;
  int output_;
  bool reaped_ = false;
};

// The helper program of these tests (platform_test_helper).
const char* HelperPath();

}  // namespace orbika::testing
