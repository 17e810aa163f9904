#include "agent_process.h"

#include <signal.h>
#include <sys/types.h>

#include <iterator>
#include <utility>

#include "base/context.h"

namespace orbika::testing {

Result<AgentProcess> AgentProcess::Start(const std::filesystem::path& program, std::vector<std::string> args) {
  auto child = platform::ChildProcess::Start({.program = program, .args = std::move(args)});
  if (!child) return child.error();
  return AgentProcess(std::move(*child));
}

Result<AgentProcess> AgentProcess::Start(const std::filesystem::path& program, std::vector<std::string> args,
                                         const std::filesystem::path& out) {
  // The shell only redirects and then becomes the program, so signals reach the program itself.
  std::vector<std::string> shellArgs = {"-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", out.string(),
                                        program.string()};
  shellArgs.insert(shellArgs.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return Start("/bin/sh", std::move(shellArgs));
}

void AgentProcess::Terminate() const { Signal(SIGTERM); }

void AgentProcess::Hangup() const { Signal(SIGHUP); }

void AgentProcess::Interrupt() const { Signal(SIGINT); }

void AgentProcess::Kill() const { Signal(SIGKILL); }

void AgentProcess::Signal(int signal) const {
  // The child is not reaped before Wait, so its id cannot belong to anyone else yet.
  if (child_.id() > 0) ::kill(static_cast<pid_t>(child_.id()), signal);
}

Result<platform::ProcessOutcome> AgentProcess::Wait() {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kWaitLimit);
  auto outcome = child_.Wait(ctx);
  cancel();
  return outcome;
}

}  // namespace orbika::testing
