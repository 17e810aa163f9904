#include "platform/instance_guard.h"

#include <tuple>
#include <utility>

// What the guard is on every system; the lock, the channel and their ends are each system's own.
namespace orbika::platform::instance {

const Error& ErrForeignPeer() {
  static const Error err = Error::New("the running copy belongs to another user");
  return err;
}

const Error& ErrNotRunning() {
  static const Error err = Error::New("no copy runs");
  return err;
}

Guard::Guard(std::intptr_t lock, std::intptr_t listener, std::string channel)
    : lock_(lock), listener_(listener), channel_(std::move(channel)), serving_(Context::Background()) {
  std::tie(serving_, stop_) = WithCancel(Context::Background());
}

}  // namespace orbika::platform::instance
