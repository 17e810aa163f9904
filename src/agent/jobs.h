#pragma once

#include <string>
#include <string_view>

#include "agent/snapshot.h"
#include "api/messages.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"
#include "render/document.h"

namespace orbika::agent {

// Where a job prints: its own printer (trimmed) or the configured one, and its own paper width or
// the configured one, 58 staying 58 and anything else becoming 80.
struct PrintTarget {
  std::string printer;
  int paperWidth = 80;
};
PrintTarget JobTarget(const config::Config& cfg, const api::Job& job);

// A job's raw document as the printer's bytes. Fails, in this order of checks, with "document too
// large", "bad document: ...", the document's own fault, "no printer selected" or the layout's error.
Result<std::string> PrepareDocument(std::string_view printerName, int paperWidth, std::string_view raw);

// The test receipt: title, the purpose's label when it is one of receipt, kitchen or bar, the
// printer, the version, the local time and a sample of every script the fonts must cover.
render::Document TestReceipt(std::string_view printerName, std::string_view purpose, WallTime now);

// Prints the test receipt; a width other than 58 or 80 falls back to the configured 58, else 80.
Status PrintTest(const Context& ctx, const config::Config& cfg, std::string_view printerName, std::string_view purpose,
                 int paperWidth, const Clock& clock = Clock::System());

// The payment runner's slip printer (which skips terminals whose slips are off): "no receipt
// printer" when none is chosen, else the slip's ESC/POS bytes on the chosen printer.
Status PrintSlip(const Context& ctx, std::string_view text);

// What the venue's printers say about a test print on `name`: the purpose (the given one, else the
// first matching printer's) and its paper width (0 when none is known). Without a snapshot, that
// is without a running agent, the purpose as given and 0.
struct TestTarget {
  std::string purpose;
  int paperWidth = 0;
};
TestTarget resolveTestTarget(const Snapshot* snap, std::string_view name, std::string_view purpose);

}  // namespace orbika::agent
