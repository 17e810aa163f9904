/*
 * Holds two errors as function-local statics, so each call returns the same object.
 */
#include "agent/errors.h"

namespace orbika::agent {

const Error& ErrNotPaired() {
  static const Error err = Error::New("agent is not paired");
  return err;
}

const Error& ErrNoPreview() {
  static const Error err = Error::New("no preview");
  return err;
}

}  // namespace orbika::agent
