// The time-out that every platform's blocking calls end with, not only TCP's.
#include "platform/tcp.h"

namespace orbika::platform {

const Error& ErrTimeout() {
  static const Error err = Error::New("i/o timeout");
  return err;
}

}  // namespace orbika::platform
