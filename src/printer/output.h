#pragma once

#include <chrono>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace orbika::printer {

// The time limits of one raw TCP print.
struct TcpLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(5)};
  // One limit for writing and draining together, from the moment the connection stands.
  std::chrono::milliseconds transfer{std::chrono::seconds(30)};
  // Draining ends when the printer has sent nothing for this long.
  std::chrono::milliseconds quiet{std::chrono::milliseconds(250)};
};

// Writes every byte to the printer's raw port at `address` (as NormalizeNetworkAddr leaves it) and
// succeeds once the printer has taken them all. Fails with "connect %s: %w" or "write %s: %w", naming
// the address; bytes still unsent when the transfer limit passes fail with "write %s: i/o timeout".
Status printTCP(const Context& ctx, std::string_view address, std::string_view bytes, const TcpLimits& limits = {});

// One raw job named "Orbika receipt" on the spooler printer `name`; no bytes, no job.
Status printSystem(const Context& ctx, std::string_view name, std::string_view bytes);

}  // namespace orbika::printer
