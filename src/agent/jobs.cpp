/*
 * Turns print jobs, test receipts and payment slips into ESC/POS bytes and, for the last two,
 * sends them to the printer. JobTarget settles a job's printer and width in the form
 * PrepareDocument takes, and that one loads and renders the raw document but leaves the printing
 * to its caller. For a test, resolveTestTarget finds the purpose and width that PrintTest then
 * uses on a document built here. PrintSlip reads the configured printer itself and needs no paper
 * width.
 */
#include "agent/jobs.h"

#include <fmt/format.h>

#include <chrono>

#include "base/strings.h"
#include "base/version.h"
#include "platform/localtime.h"
#include "printer/printer.h"
#include "render/escpos.h"
#include "render/receipt.h"

namespace orbika::agent {
namespace {

int PaperWidth(std::int64_t mm) { return mm == 58 ? 58 : 80; }

// The label the test receipt prints for the purposes the page offers; empty for any other.
std::string_view PurposeLabel(std::string_view purpose) {
  if (purpose == "receipt") return "Касса";
  if (purpose == "kitchen") return "Кухня";
  if (purpose == "bar") return "Бар";
  return {};
}

// "15.12.2026 10:04" in local time.
std::string LocalMinute(WallTime t) {
  using namespace std::chrono;
  const auto utc = floor<seconds>(t);
  // The offset is added before the day is split off, so the date turns at local midnight: 22:30
  // UTC at +4 hours prints as 02:30 of the next day.
  const auto local = utc + platform::UtcOffset(t);
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", static_cast<unsigned>(date.day()),
                     static_cast<unsigned>(date.month()), static_cast<int>(date.year()), time.hours().count(),
                     time.minutes().count());
}

render::Block Text(std::string text, bool bold, std::string size = {}) {
  return {.T = "text", .Text = std::move(text), .Align = "center", .Bold = bold, .Size = std::move(size)};
}

render::Block Row(std::string left, std::string_view right) {
  return {.T = "row", .Left = std::move(left), .Right = std::string(right)};
}

// The render-then-print step of every receipt this agent makes.
Status PrintReceipt(const Context& ctx, std::string_view printerName, const render::Document& doc, int paperWidth) {
  render::Receipt receipt;
  // A layout error ends here, before any byte goes to the printer.
  if (auto rendered = render::RenderReceipt(doc, paperWidth, receipt); !rendered) return rendered;
  return printer::Print(ctx, printerName, receipt.escpos);
}

}  // namespace

PrintTarget JobTarget(const config::Config& cfg, const api::Job& job) {
  std::string name(TrimSpace(job.Printer));
  if (name.empty()) name = cfg.Printer;
  // A width of 0 means the job names none: 0 with a configured 58 prints at 58, while a job's own
  // 72 is not replaced by the configuration and becomes 80.
  return {.printer = std::move(name), .paperWidth = PaperWidth(job.PaperWidth != 0 ? job.PaperWidth : cfg.PaperWidth)};
}

Result<std::string> PrepareDocument(std::string_view printerName, int paperWidth, std::string_view raw) {
  auto doc = render::LoadDocument(raw);
  if (!doc) return doc.error();
  // Tested only now, so that a bad document is reported as such also when no printer is chosen.
  if (printerName.empty()) return Error::New("no printer selected");
  render::Receipt receipt;
  if (auto rendered = render::RenderReceipt(*doc, paperWidth, receipt); !rendered) return rendered.error();
  // A member of a local is not moved implicitly on return; without std::move the bytes would be
  // copied.
  return std::move(receipt.escpos);
}

render::Document TestReceipt(std::string_view printerName, std::string_view purpose, WallTime now) {
  render::Document doc{.V = 1, .Cut = true};
  doc.Blocks.push_back(Text("Orbika Agent", true, "large"));
  doc.Blocks.push_back(Text("Тестовая печать", true));
  doc.Blocks.push_back({.T = "sep"});
  if (const auto label = PurposeLabel(purpose); !label.empty()) {
    doc.Blocks.push_back(Text(std::string(label), true, "large"));
    doc.Blocks.push_back(Row("Назначение", label));
  }
  doc.Blocks.push_back(Row("Printer", printerName));
  doc.Blocks.push_back(Row("Version", Version()));
  doc.Blocks.push_back(Row("Time", LocalMinute(now)));
  doc.Blocks.push_back(Text("АБВГД abcde ქართული 0123456789", false));
  return doc;
}

Status PrintTest(const Context& ctx, const config::Config& cfg, std::string_view printerName, std::string_view purpose,
                 int paperWidth, const Clock& clock) {
  if (printerName.empty()) return Error::New("no printer selected");
  // The 0 that resolveTestTarget gives for an unknown width lands here.
  if (paperWidth != 58 && paperWidth != 80) paperWidth = PaperWidth(cfg.PaperWidth);
  // Our own receipt, known to be valid: it skips Validate.
  return PrintReceipt(ctx, printerName, TestReceipt(printerName, purpose, clock.Now()), paperWidth);
}

Status PrintSlip(const Context& ctx, std::string_view text) {
  auto cfg = config::Load();
  if (!cfg) return cfg.error();
  if (cfg->Printer.empty()) return Error::New("no receipt printer");
  return printer::Print(ctx, cfg->Printer, render::EncodeSlipESCPos(text));
}

// One system printer can appear under several purposes, so the loop looks for the entry that
// matches both name and purpose and takes widths from other entries of that name on the way. Asked
// for "bar" with entries kitchen/58 and bar/80, it sets 58, then 80, and stops; were the bar
// entry's width 0, the 58 would stay.
TestTarget resolveTestTarget(const Snapshot* snap, std::string_view name, std::string_view purpose) {
  TestTarget target{.purpose = std::string(purpose)};
  if (snap == nullptr) return target;
  for (const auto& p : snap->VenuePrinters) {
    if (p.SystemName != name) continue;
    if (target.purpose.empty()) target.purpose = p.Purpose;
    if (p.PaperWidth == 58 || p.PaperWidth == 80) target.paperWidth = static_cast<int>(p.PaperWidth);
    // An empty purpose is no match, so the search goes on until an entry supplies one.
    if (!target.purpose.empty() && target.purpose == p.Purpose) break;
  }
  return target;
}

}  // namespace orbika::agent
