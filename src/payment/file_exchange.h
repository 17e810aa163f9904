#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "payment/adapter.h"
#include "payment/exchange_pending.h"

namespace orbika::payment {

// The reply files terminal software may write into the output folder, in the order Pay reads them.
// Every one of them is removed before a request is written, so that a reply left from an earlier
// payment can never be taken for the next one.
inline constexpr std::array<std::string_view, 5> kExchangeReplyNames = {"output.txt", "Output.txt", "cheque.txt",
                                                                        "check.txt", "result.txt"};

// How long the exchange stays busy after a payment stopped waiting for a reply that the terminal
// software may still write.
inline constexpr std::chrono::minutes kLateReplyWait{10};

// Drives terminal software that works through a pair of folders: the request line "<op>;<amount>"
// goes to input.txt in the In folder, the outcome and the slip come back in the Out folder.
//
// Only the payment whose request produced a reply may take it. A request is recorded in the
// exchange folder before it is written; when its payment ends without a reply, a request the
// software has not taken is withdrawn, and otherwise the exchange stays busy (later payments are
// refused unstarted) until the late reply has come and been set aside, or kLateReplyWait has passed.
class FileExchangeAdapter final : public Adapter {
 public:
  // The waits, the time limit and the late reply's wait run on `clock`.
  explicit FileExchangeAdapter(Clock& clock) : clock_(clock) {}

  std::string Root;                      // the exchange folder
  std::chrono::milliseconds Timeout{0};  // 0 or less means 120 seconds
  std::string OpCode;                    // empty means "1"
  orbika::Logger Logger;                 // notes withdrawn requests and late replies set aside

  // Looks once at the output folder and parses the first reply there, when the exchange's recorded
  // request is this operation's; writes and removes nothing.
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;
  // Withdraws a request that an earlier run left untaken, or sets its late reply aside.
  void Settle() override;

  // "In" under the root when it is a directory, else the root.
  std::filesystem::path inDir() const;
  // "Out" under the root when it is a directory; else "Out" beside an input folder named "In" (in
  // any letter case); else the root.
  std::filesystem::path outDir() const;

 private:
  std::filesystem::path pendingFile() const;
  // Ends what an earlier payment left in the exchange: none when the exchange is free, else the
  // request whose reply may still come.
  std::optional<PendingRequest> settle();
  // The payment of `pending` stops waiting: its request is withdrawn if still untaken, else the
  // exchange stays busy from now on.
  void abandon(PendingRequest pending);

  Clock& clock_;
};

// Checks that `folder` is a directory in which a file can be written (and removed again).
Status TestFileExchange(std::string_view folder);

}  // namespace orbika::payment
