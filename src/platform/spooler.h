#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orbika::platform {

// The system's print spooler, which passes raw jobs to its printers unchanged.
// Linux: CUPS, its destinations named as CUPS names them. Windows: winspool, RAW documents.

// The name every job carries in the spooler's queue.
inline constexpr std::string_view kSpoolerDocumentName = "Orbika receipt";

// The spooler's printers, in the order the spooler reports them.
Result<std::vector<std::string>> SpoolerPrinters(const Context& ctx);

// Sends `bytes` to `printer` as one raw job. With no bytes it succeeds at once without asking the
// spooler. Errors name the spooler call that failed and the spooler's message.
Status SpoolerPrint(const Context& ctx, std::string_view printer, std::string_view bytes);

}  // namespace orbika::platform
