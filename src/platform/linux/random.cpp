/*
 * Fills a string with bytes from the kernel's random generator, waiting if it is not yet seeded.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace orbika::platform {

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("random source: " + std::generic_category().message(errno));
    }
    // A call may deliver fewer bytes than asked; the next continues after them.
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace orbika::platform
