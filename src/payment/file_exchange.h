#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "payment/adapter.h"

namespace orbika::payment {

// The reply files terminal software may write into the output folder, in the order Pay reads them.
// Every one of them is removed before a request is written, so that a reply left from an earlier
// payment can never be taken for the next one.
inline constexpr std::array<std::string_view, 5> kExchangeReplyNames = {"output.txt", "Output.txt", "cheque.txt",
                                                                        "check.txt", "result.txt"};

// Drives terminal software that works through a pair of folders: the request line "<op>;<amount>"
// goes to input.txt in the In folder, the outcome and the slip come back in the Out folder.
class FileExchangeAdapter final : public Adapter {
 public:
  std::string Root;                      // the exchange folder
  std::chrono::milliseconds Timeout{0};  // 0 or less means 120 seconds
  std::string OpCode;                    // empty means "1"
  Clock* clock = nullptr;                // waits and the time limit run on it; null means the system clock

  // Looks once at the output folder and parses the first reply there; writes and removes nothing.
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;

  // "In" under the root when it is a directory, else the root.
  std::filesystem::path inDir() const;
  // "Out" under the root when it is a directory; else "Out" beside an input folder named "In" (in
  // any letter case); else the root.
  std::filesystem::path outDir() const;
};

// Checks that `folder` is a directory in which a file can be written (and removed again).
Status TestFileExchange(std::string_view folder);

}  // namespace orbika::payment
