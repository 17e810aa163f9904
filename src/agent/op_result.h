#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orbika::agent {

// What a page operation's logic answers: success, or a short lower-case code ("save_failed",
// "not_paired" ...) that the page turns into a message, with the underlying error's text (or an
// informational code on success) as the detail. The desktop shell adds the page state to it.
struct OpResult {
  bool ok = false;
  std::string code;
  std::string detail;

  static OpResult Ok(std::string detail = {}) { return {.ok = true, .detail = std::move(detail)}; }
  static OpResult Fail(std::string code) { return {.code = std::move(code)}; }
  static OpResult Fail(std::string code, const Error& err) { return {.code = std::move(code), .detail = err.Text()}; }

  bool operator==(const OpResult&) const = default;
};

// A failed request to the service as a result, first match wins: "not_paired" for the not-paired
// error, "revoked" for the revoked one (the shell then tells the supervisor the device was
// unpaired), "server_error" for any error status of the service, else "save_failed".
OpResult ServiceFailure(const Error& err);

namespace ops {

// Wakes the agent loop so that it heartbeats at once, after a page operation changed a setting; it
// may be empty when no loop runs.
using Wake = std::function<void()>;

inline void wakeLoop(const Wake& wake) {
  if (wake) wake();
}

}  // namespace ops

}  // namespace orbika::agent
