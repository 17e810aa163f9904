// Any bytes in a reply file of the exchange folder parse without a crash, and they read as
// "approved" only when the code they carry is an approval code or the integer zero.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "payment/reply_parse.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A sign at most, then only zeros.
bool IntegerZero(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && s.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  orbika::payment::Request request;
  request.AmountCents = 1250;
  request.Currency = "GEL";
  const auto got = orbika::payment::parseFileExchangeOutput(content, request);

  Check(got.Status == "approved" || got.Status == "declined" || got.Status == "unknown");
  Check(got.ProviderReference.empty());
  if (orbika::TrimSpace(content).empty()) {
    Check(got.Status == "unknown" && got.ResultCode == "EMPTY" && got.ResultMessage == "empty output");
    return 0;
  }
  Check(got.TerminalReference == got.ResultCode);
  Check(orbika::payment::mapExchangeCode(got.ResultCode) == got.Status);
  Check(got.ResultCode.find('\n') == std::string::npos);
  Check(got.ResultMessage == (got.Status == "approved" ? "approved 1250 GEL" : "file exchange: " + got.Status));
  if (got.Status == "approved") {
    const std::string code = Upper(orbika::TrimSpace(got.ResultCode));
    constexpr std::array<std::string_view, 5> kWords = {"Y", "OK", "TRUE", "SUCCESS", "APPROVED"};
    bool word = false;
    for (std::string_view w : kWords) word = word || code == w;
    Check(word || IntegerZero(code));
  }
  return 0;
}
