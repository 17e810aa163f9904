/*
 * Runs a fake payment program whose switches make it print, exit, hang, kill itself or leave a
 * grandchild behind, and checks what the caller gets back. Tests mostly go through RunProcess;
 * those that need the child object itself use ChildProcess::Start. A program that cannot start
 * gives an error, while one that did start gives a result, holding an exit code, no code after a
 * signal, or the reason it was interrupted. Where a grandchild is involved, its pid comes back
 * through a FIFO, which also tells the test that it exists.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "guarded.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::TempDir;

const std::string kFakeCli = ORBIKA_FAKE_PAY_CLI;

// Ends a test that would otherwise hang; never a measurement.
using orbika::testing::Guarded;

ProcessSpec Fake(std::vector<std::string> args) { return ProcessSpec{.program = kFakeCli, .args = std::move(args)}; }

// True once the process `pid` (not necessarily our child) has ended, waiting on a pidfd.
bool Ended(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process has already ended and been reaped. Another failure proves nothing, so
  // it counts as not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd ready{.fd = fd, .events = POLLIN};
  const int n = ::poll(&ready, 1, 60'000);
  ::close(fd);
  return n == 1;
}

// Reads one line from a FIFO that the fake program writes to; blocks until it does.
std::string ReadFifo(const fs::path& fifo) {
  std::ifstream in(fifo);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(ChildProcessTest, CollectsBothStreamsAndTheExitCode) {
  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, 0, "", ""},
      {{"--out", "a b", "--err", "c"}, 0, "a b\n", "c\n"},
      {{"--err", "only", "--exit", "1"}, 1, "", "only\n"},
      {{"--out", "x", "--exit", "255"}, 255, "x\n", ""},
  };
  for (const auto& c : cases) {
    auto got = RunProcess(Guarded(), Fake(c.args));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->exitCode, c.code);
    EXPECT_EQ(got->out, c.out);
    EXPECT_EQ(got->err, c.err);
    EXPECT_FALSE(got->interrupted);
  }
}

TEST(ChildProcessTest, ArgumentsArriveAsGiven) {
  TempDir dir;
  const fs::path file = dir.path() / "argv";
  // After the switch and its file come arguments that a shell would split, drop or run, such as an
  // empty one, quotes and "$(id)". They arrive unchanged only if no shell is involved.
  const std::vector<std::string> args = {"--argv-file", file.string(), "",   "a b",     "\"q\"",
                                         "$(id)",       "; ls",        "\n", "\xD0\xBF"};
  auto got = RunProcess(Guarded(), Fake(args));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::string want;
  // Each argument ends in a NUL, so the empty one still leaves a byte of its own and the one
  // holding a line break stays distinct.
  for (const auto& arg : args) want += arg + '\0';
  EXPECT_EQ(ReadFile(file).value(), want);
}

TEST(ChildProcessTest, SignalEndIsNoExitCode) {
  auto got = RunProcess(Guarded(), Fake({"--out", "before", "--kill-self"}));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // An end by signal leaves the exit code empty, yet it is no interruption, because the context
  // had not ended. Output written before the signal is kept.
  EXPECT_EQ(got->exitCode, std::nullopt);
  EXPECT_FALSE(got->interrupted);
  EXPECT_EQ(got->out, "before\n");
}

TEST(ChildProcessTest, StartFailures) {
  TempDir dir;
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "data";
  // The plain file has no execute permission, and a directory cannot be executed, so both are
  // refused alike. The explicit length of 3 keeps the NUL inside the last argument; a C string
  // stops there, so the program would have received just "a".
  const struct {
    ProcessSpec spec;
    std::string error;
  } cases[] = {
      {{.program = dir.path() / "missing"},
       "start " + (dir.path() / "missing").string() + ": no such file or directory"},
      {{.program = plain}, "start " + plain.string() + ": permission denied"},
      {{.program = dir.path()}, "start " + dir.path().string() + ": permission denied"},
      {{.program = kFakeCli, .args = {std::string("a\0b", 3)}}, "start " + kFakeCli + ": argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = RunProcess(Guarded(), c.spec);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(ChildProcessTest, ChildGetsOnlyTheStandardDescriptorsAndNoBlockedSignals) {
  TempDir dir;
  const fs::path report = dir.path() / "report";
  // A descriptor opened without close-on-exec, and the termination signals blocked as the agent
  // blocks them: the child must inherit neither.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old);
  // Ignored signals stay ignored across exec, unlike signals with a handler, so SIGPIPE has to be
  // reset explicitly for the child.
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);

  auto got = RunProcess(Guarded(), Fake({"--report", report.string()}));

  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);
  // The checks wait until the signal settings are restored, because a failed ASSERT leaves the
  // test at once and would pass them on to later tests.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const std::string text = ReadFile(report).value();
  EXPECT_EQ(text.substr(0, text.find('\n')), "fds: 0 1 2");
  // The classic signals 1 to 31; the C library keeps a few real-time ones for itself.
  for (const std::string key : {"SigBlk:\t", "SigIgn:\t"}) {
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    // Signal n is bit n-1 of the hexadecimal mask: a blocked SIGTERM (15) would show as 0x4000 and
    // an ignored SIGPIPE (13) as 0x1000. The mask 0x7fffffff keeps bits 0 to 30, which are signals
    // 1 to 31.
    const unsigned long long mask = std::stoull(text.substr(at + key.size(), 16), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffULL, 0u) << key << text;
  }
}

TEST(ChildProcessTest, OutputBeyondTheLimitIsDroppedWithoutBlockingTheProgram) {
  // This is far more than a pipe holds. If reading stopped at the limit, the program would block
  // on a full pipe and never exit with 3. The error stream keeps its text although the output has
  // used up its 1000 bytes, so the limit applies to each stream apart.
  ProcessSpec spec = Fake({"--spam", "5000000", "--err", "tail", "--exit", "3"});
  spec.outputLimit = 1000;
  auto got = RunProcess(Guarded(), spec);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->exitCode, 3);
  EXPECT_EQ(got->out, std::string(1000, 'x'));
  EXPECT_EQ(got->err, "tail\n");
}

TEST(ChildProcessTest, EndedContextKillsTheProgram) {
  // Both contexts have already ended when the program is run, one by its deadline and one by
  // cancellation. The call still returns a result, and its interrupted field tells the two apart.
  auto [expired, unused] = WithTimeout(Guarded(), 0s);
  auto [canceled, cancel] = WithCancel(Guarded());
  cancel();
  const struct {
    Context ctx;
    const Error& want;
  } cases[] = {{expired, ErrDeadlineExceeded()}, {canceled, ErrCanceled()}};
  for (const auto& c : cases) {
    auto got = RunProcess(c.ctx, Fake({"--hang"}));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->interrupted);
    EXPECT_TRUE(got->interrupted->Is(c.want)) << got->interrupted->Text();
    EXPECT_EQ(got->exitCode, std::nullopt);
  }
}

TEST(ChildProcessTest, CancellationKillsTheWholeProcessGroup) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program hangs, so only cancellation can end it, and its grandchild shows whether the kill
  // reaches beyond the direct child.
  auto child = ChildProcess::Start(Fake({"--grandchild", fifo.string(), "--out", "waiting", "--hang"}));
  ASSERT_TRUE(child.ok()) << child.error().Text();
  auto [ctx, cancel] = WithCancel(Guarded());
  pid_t grandchild = 0;
  std::jthread canceller([&, cancel = cancel] {
    // Cancelling only after the pid has arrived makes sure that the grandchild exists by then; an
    // earlier cancel could end the program before it had started one.
    grandchild = static_cast<pid_t>(std::stol(ReadFifo(fifo)));
    cancel();
  });

  auto got = child->Wait(ctx);
  // The other thread writes grandchild, so it must be joined before the value is read.
  canceller.join();

  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->interrupted);
  EXPECT_TRUE(got->interrupted->Is(ErrCanceled()));
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(Ended(grandchild));
}

TEST(ChildProcessTest, ProgramThatEndsIsNotWaitedForPastItsEnd) {
  // The grandchild keeps the output pipes open for ever; the program itself exits at once.
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pid_t grandchild = 0;
  // The FIFO is read on a second thread because that read blocks until the grandchild writes,
  // while this thread is busy in RunProcess.
  std::jthread reader([&] { grandchild = static_cast<pid_t>(std::stol(ReadFifo(fifo))); });

  auto got = RunProcess(Guarded(), Fake({"--grandchild", fifo.string(), "--out", "done", "--exit", "4"}));
  reader.join();
  // The grandchild would run for ever, so it is killed before any ASSERT can leave the test. The
  // check matters because kill with pid 0 signals the test's own process group.
  if (grandchild > 0) ::kill(grandchild, SIGKILL);

  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_FALSE(got->interrupted);
  EXPECT_EQ(got->exitCode, 4);
  // The output is complete although its pipe never reached end of file, since the grandchild still
  // held it open.
  EXPECT_EQ(got->out, "done\n");
}

TEST(ChildProcessTest, DroppingAChildKillsAndReapsIt) {
  auto child = ChildProcess::Start(Fake({"--hang"}));
  ASSERT_TRUE(child.ok()) << child.error().Text();
  // The pid is noted first, because the child object is moved from and destroyed on the next line.
  const auto pid = static_cast<pid_t>(child->id());
  { const ChildProcess dropped = std::move(*child); }
  EXPECT_TRUE(Ended(pid));
  // Ended is also true for a process that has ended but was not reaped. Here waitpid would return
  // the pid of such a process; -1 with ECHILD shows that it was reaped as well.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace orbika::platform
