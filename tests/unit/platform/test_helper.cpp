// A child process for the platform tests: it does one thing the test asks for, reports on its
// standard output, and stays alive until its standard input closes where the test needs it alive.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "platform/agent_lock.h"
#include "platform/process.h"

namespace {

void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void WaitForInputToClose() {
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orbika::platform;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lock" && argc > 2) {
    auto held = lock::Acquire(argv[2]);
    if (!held) {
      Say(held.error().Text());
      return 3;
    }
    Say("locked");
    WaitForInputToClose();
    return 0;
  }
  if (mode == "idle") {
    Say("ready");
    WaitForInputToClose();
    return 0;
  }
  if (mode == "exe") {
    Say(ExecutablePath().string());
    return 0;
  }
  if (mode == "wait-signal" || mode == "quit-self") {
    BlockTerminationSignals();
    std::jthread quitter;
    if (mode == "quit-self") quitter = std::jthread([] { RequestTermination(); });
    Say("ready");
    Say(std::to_string(WaitForTerminationSignal()));
    return 0;
  }
  std::fprintf(stderr, "usage: platform_test_helper lock DIR | idle | exe | wait-signal | quit-self\n");
  return 2;
}
