// Any bytes a terminal sends as its reply line parse without a crash, and they read as "approved"
// only when they hold an approval word and no word or phrase that denies, declines or cancels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "payment/reply_parse.h"

namespace {

using orbika::payment::ParseTerminalReply;

// The checks below are written out again here, plainly, rather than taken from the parser.
bool WordChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// `w` somewhere in `u`, with no word character right before it (when `free` asks) or right after.
bool Has(std::string_view u, std::string_view w, bool freeBefore) {
  for (std::size_t at = 0; at + w.size() <= u.size(); ++at) {
    if (u.substr(at, w.size()) != w) continue;
    const std::size_t end = at + w.size();
    if (freeBefore && at > 0 && WordChar(u[at - 1])) continue;
    if (end < u.size() && WordChar(u[end])) continue;
    return true;
  }
  return false;
}

bool HasWord(std::string_view u, std::string_view w) { return Has(u, w, true); }

// "RESULT=" with a value of zeros only (and a sign), ending where a word does.
bool HasZeroResult(std::string_view u) {
  for (std::size_t at = u.find("RESULT="); at != std::string_view::npos; at = u.find("RESULT=", at + 1)) {
    std::size_t end = at + 7;
    if (end < u.size() && (u[end] == '+' || u[end] == '-')) ++end;
    const std::size_t digits = end;
    while (end < u.size() && u[end] == '0') ++end;
    if (end > digits && (end == u.size() || !WordChar(u[end]))) return true;
  }
  return false;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto got = ParseTerminalReply(reply, "ref");
  const std::string_view trimmed = orbika::TrimSpace(reply);
  const std::string u = Upper(trimmed);

  const bool approved = got.Status == "approved";
  const bool declined = got.Status == "declined";
  Check(approved || declined || got.Status == "unknown");
  Check(approved == (got.ResultCode == "0"));
  Check(declined == (got.ResultCode == "NOT_APPROVED" || got.ResultCode == "1" || got.ResultCode == "CANCELLED"));
  Check((got.Status == "unknown") == (got.ResultCode == "BAD_REPLY"));

  if (approved) {
    constexpr std::array<std::string_view, 4> kDenials = {"NOT APPROVED", "UNAPPROVED", "APPROVED=NO", "APPROVED:NO"};
    for (std::string_view denial : kDenials) Check(u.find(denial) == std::string::npos);
    for (std::string_view w : {"DECLINED", "FAILED", "CANCELLED", "CANCELED", "ABORT", "ABORTED", "CANCEL"}) {
      Check(!HasWord(u, w));
    }
    Check(HasWord(u, "APPROVED") || HasWord(u, "SUCCESS") || HasZeroResult(u));
  }
  if (got.Status != "unknown") {
    Check(got.ResultMessage == trimmed);
    Check(got.ProviderReference == "ref");
    Check(trimmed.find(got.ProviderTransactionID) != std::string_view::npos);
  } else {
    Check(got.ProviderTransactionID.empty() && got.ProviderReference.empty());
  }
  Check(got.SlipText.empty() && got.TerminalReference.empty());

  // Whatever the reply, a denial in front of it never leaves an approval.
  Check(ParseTerminalReply("NOT APPROVED " + std::string(reply), "").Status == "declined");
  return 0;
}
