// The Windows build's child process for the platform tests: the subset of the Linux helper's modes
// whose concerns Windows has so far, in portable C++.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/agent_lock.h"

namespace {

void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void WaitForInputToClose() {
  while (std::fgetc(stdin) != EOF) {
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
  std::fprintf(stderr, "usage: platform_test_helper lock DIR | idle\n");
  return 2;
}
