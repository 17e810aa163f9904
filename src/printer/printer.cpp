#include "printer/printer.h"

#include <algorithm>
#include <array>

#include "base/quote.h"
#include "base/strings.h"
#include "platform/spooler.h"
#include "printer/output.h"

namespace orbika::printer {
namespace {

// What a printer's name says when it makes a file or a window instead of paper.
constexpr std::array<std::string_view, 8> kVirtualPatterns = {"pdf",      "xps",     "onenote", "fax",
                                                              "print to", "send to", "snagit",  "evernote"};

bool Contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::vector<std::string> listSystem(const Context& ctx) {
  auto printers = platform::SpoolerPrinters(ctx);
  return printers ? std::move(*printers) : std::vector<std::string>{};
}

std::vector<std::string> List(const Context& ctx, std::span<const std::string> networkPrinters) {
  std::vector<std::string> names = listSystem(ctx);
  for (const std::string& entry : networkPrinters) {
    const std::string_view trimmed = TrimSpace(entry);
    if (trimmed.empty()) continue;
    auto address = NormalizeNetworkAddr(trimmed);
    std::string name = std::string(kTcpPrefix) + (address ? *address : std::string(trimmed));
    if (!Contains(names, name)) names.push_back(std::move(name));
  }
  return names;
}

Status Print(const Context& ctx, std::string_view name, std::string_view bytes) {
  if (name.empty()) return Error::New("no printer selected");
  name = TrimSpace(name);
  if (name.starts_with(kTcpPrefix)) {
    auto address = NormalizeNetworkAddr(name.substr(kTcpPrefix.size()));
    if (!address) return address.error();
    return printTCP(ctx, *address, bytes);
  }
  // The spooler is asked afresh for each print. listSystem turns its failure into an empty list,
  // so a spooler error ends in this message too.
  if (!Contains(listSystem(ctx), name)) {
    return Error::New("printer " + Quote(name) + " is not available on this computer");
  }
  return printSystem(ctx, name, bytes);
}

Status printSystem(const Context& ctx, std::string_view name, std::string_view bytes) {
  return platform::SpoolerPrint(ctx, name, bytes);
}

bool IsVirtual(std::string_view name) {
  if (name.starts_with(kTcpPrefix)) return false;
  // The patterns are lower case and may match anywhere in the name: "Microsoft Print to PDF" is
  // caught by "pdf".
  const std::string lower = ToLowerASCII(name);
  return std::any_of(kVirtualPatterns.begin(), kVirtualPatterns.end(),
                     [&](std::string_view pattern) { return lower.find(pattern) != std::string::npos; });
}

}  // namespace orbika::printer
