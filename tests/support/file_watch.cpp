/*
 * Waits for a condition on a directory by sleeping on inotify events instead of checking at fixed
 * intervals. WaitForChangeIn sets the watch, then loops: it asks `done`, sleeps in poll until an
 * event or the deadline, drains the queue and asks again. WaitForText builds on it by watching the
 * file's parent directory.
 */
#include "file_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace orbika::testing {
namespace {

constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

class Inotify {
 public:
  Inotify() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {}
  Inotify(const Inotify&) = delete;
  Inotify& operator=(const Inotify&) = delete;
  ~Inotify() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

  // Reads and drops the pending events.
  void Drain() const {
    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking, so read fails once the queue is empty and the loop ends.
    while (::read(fd_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  int fd_;
};

}  // namespace

bool WaitForChangeIn(const std::filesystem::path& dir, const std::function<bool()>& done,
                     std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const Inotify watch;
  // Watching starts before the first question, so no change between the two goes unseen.
  if (watch.get() < 0 || ::inotify_add_watch(watch.get(), dir.c_str(), kChanges) < 0) return done();
  for (;;) {
    if (done()) return true;
    // Rounded up: 0.4 ms left becomes 1, where rounding down would give 0 and end the wait before
    // the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{watch.get(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return done();
    // Drained before `done` is asked again, so a change arriving after the question leaves a fresh
    // event that wakes the next poll.
    watch.Drain();
  }
}

bool WaitForText(const std::filesystem::path& path, std::string_view text, std::chrono::milliseconds limit) {
  return WaitForChangeIn(
      path.parent_path(), [&] { return ReadText(path).find(text) != std::string::npos; }, limit);
}

}  // namespace orbika::testing
