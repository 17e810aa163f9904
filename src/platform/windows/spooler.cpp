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

// The spooler's functions, from winspool.drv loaded on first use: only a program that prints pays
// for loading it (Wine's asks CUPS for its queues as it loads).
struct Winspool {
  decltype(&::EnumPrintersW) EnumPrintersW = nullptr;
  decltype(&::OpenPrinterW) OpenPrinterW = nullptr;
  decltype(&::ClosePrinter) ClosePrinter = nullptr;
  decltype(&::StartDocPrinterW) StartDocPrinterW = nullptr;
  decltype(&::StartPagePrinter) StartPagePrinter = nullptr;
  decltype(&::WritePrinter) WritePrinter = nullptr;
  decltype(&::EndPagePrinter) EndPagePrinter = nullptr;
  decltype(&::EndDocPrinter) EndDocPrinter = nullptr;
  decltype(&::AbortPrinter) AbortPrinter = nullptr;
  DWORD error = 0;  // why it could not be loaded
};

template <class Fn>
bool Find(HMODULE module, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return fn != nullptr;
}

Winspool Load() {
  Winspool api;
  // From the system directory only, never from the program's or the current one.
  const HMODULE module = ::LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr || !Find(module, "EnumPrintersW", api.EnumPrintersW) ||
      !Find(module, "OpenPrinterW", api.OpenPrinterW) || !Find(module, "ClosePrinter", api.ClosePrinter) ||
      !Find(module, "StartDocPrinterW", api.StartDocPrinterW) ||
      !Find(module, "StartPagePrinter", api.StartPagePrinter) || !Find(module, "WritePrinter", api.WritePrinter) ||
      !Find(module, "EndPagePrinter", api.EndPagePrinter) || !Find(module, "EndDocPrinter", api.EndDocPrinter) ||
      !Find(module, "AbortPrinter", api.AbortPrinter)) {
    api.error = ::GetLastError();
  }
  return api;
}

// Loaded once for the process and kept, as an imported DLL would be.
Result<const Winspool*> Spooler(const Context& ctx, std::string_view call) {
  if (auto err = ctx.Err()) return Error::Wrap(call, *err);
  static const Winspool api = Load();
  if (api.error != 0) return win::FromWin32("load winspool.drv", api.error);
  return &api;
}

// The failure of a spooler call, read right after the call; a context that ended explains it better.
Error Failed(const Context& ctx, std::string_view call, DWORD code) {
  if (auto err = ctx.Err()) return Error::Wrap(call, *err);
  return win::FromWin32(call, code);
}

class Printer {
 public:
  Printer(const Winspool& api, HANDLE handle) : api_(api), handle_(handle) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  ~Printer() { api_.ClosePrinter(handle_); }
  HANDLE get() const { return handle_; }

 private:
  const Winspool& api_;
  HANDLE handle_;
};

Status SendDocument(const Context& ctx, const Winspool& api, HANDLE printer, std::string_view bytes) {
  if (!api.StartPagePrinter(printer)) return Failed(ctx, "StartPagePrinter", ::GetLastError());
  while (!bytes.empty()) {
    if (ctx.Done()) return Failed(ctx, "WritePrinter", 0);
    const std::string_view piece = bytes.substr(0, kWritePiece);
    DWORD written = 0;
    if (!api.WritePrinter(printer, const_cast<char*>(piece.data()), static_cast<DWORD>(piece.size()), &written)) {
      return Failed(ctx, "WritePrinter", ::GetLastError());
    }
    if (written == 0) return Error::New("WritePrinter: the printer took no more bytes");
    bytes.remove_prefix(written);
  }
  if (!api.EndPagePrinter(printer)) return Failed(ctx, "EndPagePrinter", ::GetLastError());
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> SpoolerPrinters(const Context& ctx) {
  auto api = Spooler(ctx, "EnumPrintersW");
  if (!api) return api.error();
  constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  // The size may grow between the two calls when a printer is added: ask again.
  std::vector<unsigned char> buffer;
  DWORD needed = 0;
  DWORD count = 0;
  while (
      !(*api)->EnumPrintersW(kFlags, nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count)) {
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
  // The system would read the name only up to it, which may name another printer.
  if (printer.find('\0') != std::string_view::npos) return Error::New("OpenPrinterW: printer name holds a NUL");
  auto api = Spooler(ctx, "OpenPrinterW");
  if (!api) return api.error();
  const Winspool& spooler = **api;
  std::wstring name = win::Wide(printer);
  HANDLE handle = nullptr;
  if (!spooler.OpenPrinterW(name.data(), &handle, nullptr)) return Failed(ctx, "OpenPrinterW", ::GetLastError());
  const Printer opened(spooler, handle);

  std::wstring title = win::Wide(kSpoolerDocumentName);
  std::wstring raw = L"RAW";
  DOC_INFO_1W doc{.pDocName = title.data(), .pOutputFile = nullptr, .pDatatype = raw.data()};
  if (spooler.StartDocPrinterW(opened.get(), 1, reinterpret_cast<BYTE*>(&doc)) == 0) {
    return Failed(ctx, "StartDocPrinterW", ::GetLastError());
  }
  // A document that was not sent whole is deleted rather than ended: ending it would print a cut
  // receipt.
  if (auto sent = SendDocument(ctx, spooler, opened.get(), bytes); !sent) {
    spooler.AbortPrinter(opened.get());
    return sent;
  }
  if (!spooler.EndDocPrinter(opened.get())) return Failed(ctx, "EndDocPrinter", ::GetLastError());
  return Ok();
}

}  // namespace orbika::platform
