/*
 * Lets a second process take part in the platform tests, steered through its standard streams.
 * Printed lines tell the test how far the process has got; a line of input lets it go on, and the
 * end of input lets it finish. A failed lock or claim prints its error and returns 3.
 */
#include "helper_modes.h"

#include <cstdio>

#include "base/context.h"
#include "platform/agent_lock.h"
#include "platform/instance_guard.h"

namespace orbika::testing::helper {

void Say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ReadLineOfInput() {
  // An int, so that EOF stays distinct from every byte value.
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) {
  }
}

void WaitForInputToClose() {
  while (std::fgetc(stdin) != EOF) {
  }
}

int Lock(const std::string& dir) {
  // Kept in a local until the return, so that the lock is held throughout the wait below.
  auto held = platform::lock::Acquire(dir);
  if (!held) {
    Say(held.error().Text());
    return 3;
  }
  Say("locked");
  WaitForInputToClose();
  return 0;
}

int Claim(const std::string& name, const std::vector<std::string>& args) {
  Say("ready");
  ReadLineOfInput();
  Say("claiming");
  auto claim = platform::instance::ClaimOrHandOver(Context::Background(), name, args);
  if (!claim) {
    Say(claim.error().Text());
    return 3;
  }
  if (claim->reply) {
    Say("reply: " + *claim->reply);
    return 0;
  }
  // The reply repeats the arguments, so a launch with "a" gets "helper a" and the test sees whose
  // arguments arrived.
  claim->guard->Serve([](std::vector<std::string> got) {
    std::string reply = "helper";
    for (const auto& arg : got) reply += " " + arg;
    return reply;
  });
  Say("running");
  WaitForInputToClose();
  return 0;
}

int Idle() {
  Say("ready");
  WaitForInputToClose();
  return 0;
}

}  // namespace orbika::testing::helper
