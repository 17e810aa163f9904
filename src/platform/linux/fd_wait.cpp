/*
 * Blocks in poll() on one descriptor until it reports something, time runs out or the context is
 * cancelled. The time left is computed anew on each pass, so an interrupted poll() does not
 * lengthen the wait. The eventfd is never drained: after a cancellation, later waits on the same
 * Waiter end too.
 */
#include "platform/linux/fd_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/tcp.h"

namespace orbika::platform::sys {

using namespace std::chrono_literals;

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status Waiter::Wait(std::string_view op, int fd, short events, std::optional<TimePoint> limit) {
  if (auto armed = Arm(); !armed) return armed;
  const auto until = Earliest(limit, ctx_.Deadline());
  for (;;) {
    int timeoutMs = -1;
    if (until) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of counting as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (left <= 0ms) return Error::Wrap(op, ErrTimeout());
      timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeoutMs);
    if (n < 0 && errno != EINTR) return Error::FromErrno(op, errno);
    // Looked at first, so cancellation wins when both descriptors are ready.
    if (fds[1].revents != 0) return Ended(op, ctx_.Err().value_or(ErrCanceled()));
    if (n > 0 && fds[0].revents != 0) return Ok();
  }
}

Status Waiter::Arm() {
  if (wake_.get() >= 0) return Ok();
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake_.get() < 0) return Error::FromErrno("eventfd", errno);
  registration_ = ctx_.OnCancel([fd = wake_.get()] { ::eventfd_write(fd, 1); });
  return Ok();
}

}  // namespace orbika::platform::sys
