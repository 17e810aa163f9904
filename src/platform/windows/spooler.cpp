#include "platform/spooler.h"

#include <windows.h>
// windows.h first: winspool.h needs its types.
#include <winspool.h>

#include <string>
#include <vector>

#include "platform/windows/wide.h"

namespace orbika::platform {
namespace {

// The document goes to the spooler in pieces, so that a cancellation is noticed between them.
constexpr std::size_t kWritePiece = 256 * 1024;

// The failure of a spooler call, read right after the call; a context that ended explains it better.
Error Failed(const Context& ctx, std::string_view call, DWORD code) {
  if (auto err = ctx.Err()) return Error::Wrap(call, *err);
  return win::FromWin32(call, code);
}

class Printer {
 public:
  explicit Printer(HANDLE handle) : handle_(handle) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { ::ClosePrinter(handle_); }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

Status SendDocument(const Context& ctx, HANDLE printer, std::string_view bytes) {
  if (!::StartPagePrinter(printer)) return Failed(ctx, "StartPagePrinter", ::GetLastError());
  while (!bytes.empty()) {
    if (ctx.Done()) return Failed(ctx, "WritePrinter", 0);
    const std::string_view piece = bytes.substr(0, kWritePiece);
    DWORD written = 0;
    if (!::WritePrinter(printer, const_cast<char*>(piece.data()), static_cast<DWORD>(piece.size()), &written)) {
      return Failed(ctx, "WritePrinter", ::GetLastError());
    }
    if (written == 0) return Error::New("WritePrinter: the printer took no more bytes");
    bytes.remove_prefix(written);
  }
  if (!::EndPagePrinter(printer)) return Failed(ctx, "EndPagePrinter", ::GetLastError());
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> SpoolerPrinters(const Context& ctx) {
  if (auto err = ctx.Err()) return Error::Wrap("EnumPrintersW", *err);
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  // The size may grow between the two calls when a printer is added: ask again.
  std::vector<unsigned char> buffer;
  DWORD needed = 0;
  DWORD count = 0;
  while (!::EnumPrintersW(kFlags, nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) return Failed(ctx, "EnumPrintersW", code);
    // Whole records: the buffer holds PRINTER_INFO_4W structures first.
    buffer.assign((needed + sizeof(PRINTER_INFO_4W) - 1) / sizeof(PRINTER_INFO_4W) * sizeof(PRINTER_INFO_4W), 0);
  }
  std::vector<std::string> names;
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i) {
    if (info[i].pPrinterName != nullptr) names.push_back(win::Narrow(info[i].pPrinterName));
  }
  return names;
}

Status SpoolerPrint(const Context& ctx, std::string_view printer, std::string_view bytes) {
  if (bytes.empty()) return Ok();
  if (auto err = ctx.Err()) return Error::Wrap("OpenPrinterW", *err);
  std::wstring name = win::Wide(printer);
  HANDLE handle = nullptr;
  if (!::OpenPrinterW(name.data(), &handle, nullptr)) return Failed(ctx, "OpenPrinterW", ::GetLastError());
  const Printer opened(handle);

  std::wstring title = win::Wide(kSpoolerDocumentName);
  std::wstring raw = L"RAW";
  DOC_INFO_1W doc{.pDocName = title.data(), .pOutputFile = nullptr, .pDatatype = raw.data()};
  if (::StartDocPrinterW(opened.get(), 1, reinterpret_cast<BYTE*>(&doc)) == 0) {
    return Failed(ctx, "StartDocPrinterW", ::GetLastError());
  }
  // A document that was not sent whole is deleted rather than ended: ending it would print a cut
  // receipt.
  if (auto sent = SendDocument(ctx, opened.get(), bytes); !sent) {
    ::AbortPrinter(opened.get());
    return sent;
  }
  if (!::EndDocPrinter(opened.get())) return Failed(ctx, "EndDocPrinter", ::GetLastError());
  return Ok();
}

}  // namespace orbika::platform
