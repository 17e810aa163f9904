/*
 * Sorts a failure into the page's code; the identity checks precede the general HTTP one, so an
 * error matching both keeps its specific code.
 */
#include "agent/op_result.h"

#include "agent/errors.h"
#include "api/client.h"

namespace orbika::agent {

OpResult ServiceFailure(const Error& err) {
  if (err.Is(ErrNotPaired())) return OpResult::Fail("not_paired", err);
  if (err.Is(api::ErrRevoked())) return OpResult::Fail("revoked", err);
  if (api::AsHttpError(err) != nullptr) return OpResult::Fail("server_error", err);
  return OpResult::Fail("save_failed", err);
}

}  // namespace orbika::agent
