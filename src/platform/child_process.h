#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orbika::platform {

// How to start a program: its file and its arguments, each handed over as one argument exactly as
// given. No command interpreter is involved, so no character in an argument has a meaning.
struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program itself
  // At most this many bytes of each output stream are kept; the rest is read and dropped, so a
  // chatty program neither blocks nor fills the memory.
  std::size_t outputLimit = std::size_t{1} << 20;
};

// How a program ended and what it wrote.
struct ProcessOutcome {
  std::string out;  // standard output
  std::string err;  // standard error
  // The exit code when the program ended by itself; empty when a signal ended it (or it was killed).
  std::optional<int> exitCode;
  // Set when the Context ended first: the program (with its process group) was killed, and this is
  // the Context's error. `out` and `err` hold what it wrote until then.
  std::optional<Error> interrupted;
};

// A started program. It runs in a process group of its own with standard input from the null device
// and its standard output and error captured. Destroying a ChildProcess that was not waited for
// kills its process group and reaps it.
class ChildProcess {
 public:
  // Starts `spec.program` directly. Fails when the program cannot be started (missing, not
  // executable) or an argument holds a NUL byte.
  static orbika::Result<ChildProcess> Start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Collects the output until the program ends, then reaps it. When `ctx` ends first (cancelled or
  // past its deadline), kills the process group at once, reaps it and reports `interrupted`. Fails
  // only when the system cannot wait; the program is killed and reaped then too. Call once.
  orbika::Result<ProcessOutcome> Wait(const Context& ctx);

  // The OS process id, for logs.
  std::int64_t id() const { return pid_; }

 private:
  ChildProcess(std::int64_t pid, std::intptr_t out, std::intptr_t err, std::size_t outputLimit)
      : pid_(pid), out_(out), err_(err), outputLimit_(outputLimit) {}
  void KillAndReap();
  void CloseOutputs();

  std::int64_t pid_ = -1;   // -1 once reaped
  std::intptr_t out_ = -1;  // read ends of the output pipes
  std::intptr_t err_ = -1;
  std::size_t outputLimit_ = 0;
  // Windows only: the process's handle, and the job object that holds it with its children.
  std::intptr_t process_ = -1;
  std::intptr_t job_ = -1;
};

// Start and Wait in one.
orbika::Result<ProcessOutcome> RunProcess(const Context& ctx, const ProcessSpec& spec);

}  // namespace orbika::platform
