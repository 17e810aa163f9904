#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "guarded.h"
#include "payment/adapter.h"
#include "platform/files.h"

namespace orbika::payment {

// Lets gtest print a TerminalResult when an expectation fails.
inline void PrintTo(const TerminalResult& r, std::ostream* os) {
  *os << "{Status=" << ::testing::PrintToString(r.Status) << " ResultCode=" << ::testing::PrintToString(r.ResultCode)
      << " ResultMessage=" << ::testing::PrintToString(r.ResultMessage)
      << " ProviderTransactionID=" << ::testing::PrintToString(r.ProviderTransactionID)
      << " ProviderReference=" << ::testing::PrintToString(r.ProviderReference)
      << " TerminalReference=" << ::testing::PrintToString(r.TerminalReference)
      << " SlipText=" << ::testing::PrintToString(r.SlipText) << "}";
}

namespace testing {

using orbika::testing::Guarded;

inline Request Sale(std::int64_t amountCents = 1250, std::string currency = "GEL") {
  Request request;
  request.OperationID = "op-1";
  request.AttemptID = "att-1";
  request.AmountCents = amountCents;
  request.Currency = std::move(currency);
  request.Provider = "test";
  return request;
}

// The error's text, or "(none)".
inline std::string ErrorText(const std::optional<Error>& err) { return err ? err->Text() : "(none)"; }

// Runs one adapter call on a thread of its own, for tests that play the other side meanwhile.
class BackgroundCall {
 public:
  template <class Fn>
  explicit BackgroundCall(Fn fn) : thread_([this, fn = std::move(fn)] { outcome_ = fn(); }) {}

  // Waits for the call to return.
  const Outcome& Get() {
    if (thread_.joinable()) thread_.join();
    return *outcome_;
  }

 private:
  std::optional<Outcome> outcome_;
  std::jthread thread_;
};

}  // namespace testing
}  // namespace orbika::payment
