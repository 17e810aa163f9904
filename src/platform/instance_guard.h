#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"

// The second-launch guard: one running copy of the program per user. A later launch hands its
// command-line arguments to the running copy, gets one reply text back and exits.
namespace orbika::platform::instance {

// "the running copy belongs to another user": the guard's channel is served by a process of
// another user, which is never handed the arguments; compared by identity.
const Error& ErrForeignPeer();

// Called in the running copy for each later launch, on the guard's thread, with that launch's
// arguments; returns the text handed back to it.
using Handler = std::function<std::string(std::vector<std::string> args)>;

struct Claim;

// The running copy's side. While it lives, later claims hand over instead of becoming the running
// copy; destroying it stops answering, removes its channel and lets the next claim take over.
class Guard {
 public:
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  // Starts answering later launches on a thread of the guard; call it once. Launches that arrive
  // before it wait (within their own time limit) rather than being refused.
  void Serve(Handler handler);

 private:
  friend Result<Claim> ClaimOrHandOver(const Context& ctx, std::string_view name, std::span<const std::string> args);
  Guard(std::intptr_t lock, std::intptr_t listener, std::string channel);

  std::intptr_t lock_;      // the OS handle that makes this process the running copy
  std::intptr_t listener_;  // where later launches connect
  std::string channel_;     // its name, removed when the guard ends
  Context serving_;         // ends when the guard does
  CancelFunc stop_;
  std::jthread thread_;  // last, so it ends before what it uses
};

struct Claim {
  std::unique_ptr<Guard> guard;      // set: this process is the running copy now
  std::optional<std::string> reply;  // set: the arguments were handed over; the running copy's reply
};

// Becomes the running copy of the program `name` ("orbika-agent"; tests pass their own), or hands
// `args` to the copy that runs and returns its reply. Gives up after a few seconds or when `ctx`
// ends (ErrTimeout() or ErrCanceled() inside). Other errors: no private place for the channel, a
// channel served by another user (ErrForeignPeer()), arguments too long to hand over.
Result<Claim> ClaimOrHandOver(const Context& ctx, std::string_view name, std::span<const std::string> args);

// "no copy runs": nobody answered Ask; compared by identity.
const Error& ErrNotRunning();

// Hands `args` to the copy of `name` that runs and returns its reply, as a later launch does, but
// never becomes the running copy: a program that only looks for it (the one finishing an update)
// must not keep the real program from starting. Asks once: ErrNotRunning() when no copy listens or
// it ended the connection unanswered; else fails as ClaimOrHandOver does.
Result<std::string> Ask(const Context& ctx, std::string_view name, std::span<const std::string> args);

}  // namespace orbika::platform::instance
