/*
 * Starts a helper program with its standard input and output on pipes and exchanges lines with it
 * through plain system calls. Start keeps the test's end of each pipe, the read and write methods
 * work on those ends, and Wait records that the child was reaped. The destructor relies on that
 * record to decide whether there is still a process to kill. Standard error is not redirected, so
 * the helper shares the test's.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace orbika::testing {

const char* HelperPath() { return ORBIKA_PLATFORM_HELPER; }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps these descriptors out of the child. If it held a copy of its own input's
  // write end, it would never see end of input after CloseInput.
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 stay open in the
  // program.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // There is no PATH search, so argv[0] must be a usable path. The result is an error number, with
  // errno left out of it.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pid, in[1], out[0]));
}

ChildProcess::~ChildProcess() {
  CloseInput();
  ::close(static_cast<int>(output_));
  // Once reaped, the pid may be given to an unrelated process, so it must not be signalled again.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

std::string ChildProcess::ReadLine() {
  std::string line;
  for (;;) {
    pollfd ready{.fd = static_cast<int>(output_), .events = POLLIN};
    // The minute starts afresh for each byte, so it limits silence and not the length of the whole
    // line.
    const int n = ::poll(&ready, 1, 60'000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
    char c;
    // Reading one byte at a time leaves everything after the line break in the pipe for the next
    // call, with no buffer to keep.
    const ssize_t got = ::read(static_cast<int>(output_), &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') return line;
    line += c;
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(static_cast<int>(input_), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) ::close(static_cast<int>(input_));
  // A second call, such as the destructor's after a test's own, then does nothing instead of
  // closing a reused descriptor.
  input_ = -1;
}

void ChildProcess::WaitUntilAsleep() {
  // The state is the field after the command's name, which ends with the last ')'.
  const std::string statPath = "/proc/" + std::to_string(pid_) + "/stat";
  for (int tries = 0; tries < 60'000; ++tries) {
    std::ifstream stat(statPath);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    // A space separates the ')' from the state: in "7 (sh) S 1" the ')' is at 5 and the state at
    // 7. An ended child ('Z') or an unreadable file also stops the wait, since neither will fall
    // asleep later.
    if (end == std::string::npos || end + 2 >= text.size() || text[end + 2] == 'S' || text[end + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ChildProcess::Signal(int signal) { ::kill(pid_, signal); }

void ChildProcess::Kill() { ::kill(pid_, SIGKILL); }

int ChildProcess::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // An exit with code 3 gives 3, and an end by SIGKILL gives -9, which is kKilled.
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace orbika::testing
