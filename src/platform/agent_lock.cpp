#include "platform/agent_lock.h"

#include <utility>

// What the lock is on every system; taking and releasing it are each system's own.
namespace orbika::platform::lock {

const Error& ErrAlreadyRunning() {
  static const Error err = Error::New("agent is already running");
  return err;
}

Guard::Guard(Guard&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace orbika::platform::lock
