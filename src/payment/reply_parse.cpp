/*
 * Turns what a terminal answers into a TerminalResult along two paths. ParseTerminalReply searches
 * a line of free text for words and "RESULT=" integers, refusals before approvals.
 * parseFileExchangeOutput chooses a layout by the first line of a reply file, takes code,
 * reference and slip from it and has mapExchangeCode judge the code. On both paths an answer that
 * matches nothing becomes "unknown", not an approval. The functions keep no state, and the word
 * searches expect text already in upper case.
 */
#include "payment/reply_parse.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/strings.h"
#include "payment/ascii.h"

namespace orbika::payment {
namespace {

// Searched as plain substrings, before approvals are looked for: the free word APPROVED in "NOT
// APPROVED" or "APPROVED: NO" would otherwise count as a success.
constexpr std::array<std::string_view, 11> kNegativeApprovals = {
    "NOT APPROVED", "NOT_APPROVED", "NOT-APPROVED",  "UNAPPROVED",           "NOTAPPROVED",         "APPROVED: NO",
    "APPROVED:NO",  "APPROVED=NO",  "APPROVED = NO", "RESULT: NOT APPROVED", "RESULT=NOT APPROVED",
};

// Compared with the whole trimmed, upper-cased code. Integers missing from both lists are settled
// by their value, so "0000" is approved and "05" declined.
constexpr std::array<std::string_view, 8> kApprovedCodes = {"0", "00", "000", "Y", "OK", "TRUE", "SUCCESS", "APPROVED"};
constexpr std::array<std::string_view, 8> kDeclinedCodes = {"1",      "01",    "N",     "FAIL",
                                                            "FAILED", "ERROR", "FALSE", "DECLINED"};

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

template <std::size_t N>
bool AnyToken(std::string_view upper, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (hasToken(upper, w)) return true;
  }
  return false;
}

// A decimal integer with an optional sign that fits 64 bits: whether it is zero; none when the text
// is no such integer.
std::optional<bool> IntegerIsZero(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars accepts "-" but not "+", so the plus is removed by hand; without this check "+-5"
    // would then pass as -5.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value == 0;
}

// Whether a "RESULT=" value that reads as an integer is zero (`zero`) or not: "RESULT=00" holds zero,
// "RESULT=05" a refusal in the common card codes; "RESULT=OK" holds no integer at all. The value
// runs to the first character that cannot be part of a token.
bool HasResultInteger(std::string_view upper, bool zero) {
  constexpr std::string_view kKey = "RESULT=";
  for (std::size_t at = upper.find(kKey); at != std::string_view::npos; at = upper.find(kKey, at + 1)) {
    const std::string_view rest = upper.substr(at + kKey.size());
    std::size_t end = !rest.empty() && (rest.front() == '+' || rest.front() == '-') ? 1 : 0;
    while (end < rest.size() && isTokenChar(rest[end])) ++end;
    // An empty optional equals neither true nor false, so "RESULT=OK" and a bare "RESULT=" are
    // passed over and the search goes on to the next key.
    if (IntegerIsZero(rest.substr(0, end)) == zero) return true;
  }
  return false;
}

struct Classification {
  std::string_view status;
  std::string_view code;
};

// The order decides mixed replies: signs of refusal come first, so "APPROVED RESULT=05" is
// declined. "RESULT=5 CANCELLED" gets code "1", as the integer is tested before the cancel words.
std::optional<Classification> Classify(std::string_view upper) {
  if (containsNegApproval(upper)) return Classification{"declined", "NOT_APPROVED"};
  if (hasToken(upper, "DECLINED") || hasToken(upper, "FAILED") || HasResultInteger(upper, false)) {
    return Classification{"declined", "1"};
  }
  constexpr std::array<std::string_view, 5> kCancelTokens = {"CANCELLED", "CANCELED", "ABORT", "ABORTED", "CANCEL"};
  // The underscore is a token character, so CANCEL in "USER_CANCEL" is no free word and needs the
  // substring test.
  if (AnyToken(upper, kCancelTokens) || Contains(upper, "USER CANCEL") || Contains(upper, "USER_CANCEL")) {
    return Classification{"declined", "CANCELLED"};
  }
  if (hasToken(upper, "APPROVED") || hasToken(upper, "SUCCESS") || HasResultInteger(upper, true)) {
    return Classification{"approved", "0"};
  }
  return std::nullopt;
}

// Empty parts are kept and there is at least one part, which lets callers use front() and [0]
// unchecked. The parts are views into `s`, whose text must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string Join(std::span<const std::string_view> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// `from` must not be empty: the search would keep finding it at 0 and the loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from)) {
    out += s.substr(0, at);
    out += to;
    s.remove_prefix(at + from.size());
  }
  out += s;
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// What a reply file says, before the code is mapped.
struct ExchangeReply {
  std::string code;
  std::string reference;
  std::string slip;
};

// Lines of key=value pairs; a later line overrides an earlier one.
ExchangeReply ParseKeyValues(std::string_view text, const std::vector<std::string_view>& lines) {
  ExchangeReply reply;
  bool codeSet = false;
  for (std::string_view raw : lines) {
    const std::string_view line = TrimSpace(raw);
    const std::string lower = ToLowerASCII(line);
    // Cuts at the first "=", so "RRN=12=34" gives "12=34", and takes the value from `line`, not
    // `lower`, to keep its letter case.
    const auto value = [&] { return std::string(TrimSpace(line.substr(line.find('=') + 1))); };
    if (StartsWith(lower, "responsecode=") || StartsWith(lower, "result=") || StartsWith(lower, "code=")) {
      reply.code = value();
      codeSet = true;
    } else if (StartsWith(lower, "rrn=") || StartsWith(lower, "auth=")) {
      reply.reference = value();
    }
  }
  // Without a code key the whole first line stands as the code: "STATUS=OK" is in no list and maps
  // to "unknown".
  if (!codeSet) reply.code = std::string(TrimSpace(lines.front()));
  reply.slip = std::string(text);
  return reply;
}

// A first line of ";"-separated fields: code;reference;slip...
ExchangeReply ParseFields(std::string_view text, const std::vector<std::string_view>& lines) {
  const std::vector<std::string_view> fields = Split(TrimSpace(lines.front()), ';');
  ExchangeReply reply;
  reply.code = std::string(TrimSpace(fields[0]));
  if (fields.size() > 1) reply.reference = std::string(TrimSpace(fields[1]));
  // Further lines take precedence as the slip. On a single line, "0;123456;A;B" gives code "0",
  // reference "123456" and slip "A;B".
  if (lines.size() > 1) {
    reply.slip = std::string(TrimSpace(Join(std::span(lines).subspan(1), "\n")));
  } else if (fields.size() > 2) {
    reply.slip = std::string(TrimSpace(Join(std::span(fields).subspan(2), ";")));
  } else {
    reply.slip = std::string(text);
  }
  return reply;
}

// A code line, then the slip.
ExchangeReply ParseCodeLine(std::string_view text, const std::vector<std::string_view>& lines) {
  ExchangeReply reply;
  reply.code = std::string(TrimSpace(lines.front()));
  reply.slip = lines.size() > 1 ? std::string(TrimSpace(Join(std::span(lines).subspan(1), "\n"))) : std::string(text);
  return reply;
}

}  // namespace

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Matches whole words: "DISAPPROVED" does not hold APPROVED. After a match inside a longer word
// the search resumes one character on, so a free one later still counts.
bool hasToken(std::string_view upper, std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t at = upper.find(word); at != std::string_view::npos; at = upper.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    const bool freeBefore = at == 0 || !isTokenChar(upper[at - 1]);
    const bool freeAfter = end == upper.size() || !isTokenChar(upper[end]);
    if (freeBefore && freeAfter) return true;
  }
  return false;
}

bool containsNegApproval(std::string_view upper) {
  for (std::string_view phrase : kNegativeApprovals) {
    if (Contains(upper, phrase)) return true;
  }
  return false;
}

// Positions found in `upper` are used to cut `trimmedReply`, so both must be the same text with
// equal length. "RRN=" is tried first and its value ends at a blank, tab or ";": "APPROVED
// RRN=123456;X" gives "123456". The value after "RRN:" runs to the end of the reply.
std::string extractRRN(std::string_view trimmedReply, std::string_view upper) {
  if (const std::size_t at = upper.find("RRN="); at != std::string_view::npos) {
    std::string_view value = TrimSpace(trimmedReply.substr(at + 4));
    return std::string(value.substr(0, value.find_first_of(" \t;")));
  }
  if (const std::size_t at = upper.find("RRN:"); at != std::string_view::npos) {
    return std::string(TrimSpace(trimmedReply.substr(at + 4)));
  }
  return {};
}

Error ErrUnexpectedReply(std::string_view reply) {
  return Error::New("unexpected lan reply: " + std::string(TrimSpace(reply)));
}

TerminalResult ParseTerminalReply(std::string_view reply, std::string_view providerReference) {
  const std::string_view trimmed = TrimSpace(reply);
  const std::string upper = ToUpperASCII(trimmed);
  const auto found = Classify(upper);
  if (!found) {
    TerminalResult result;
    result.Status = "unknown";
    result.ResultCode = "BAD_REPLY";
    result.ResultMessage =
        "unexpected LAN reply: " + (trimmed.empty() ? std::string("empty reply") : std::string(trimmed));
    return result;
  }
  TerminalResult result;
  result.Status = std::string(found->status);
  result.ResultCode = std::string(found->code);
  result.ProviderTransactionID = extractRRN(trimmed, upper);
  result.ProviderReference = std::string(providerReference);
  result.ResultMessage = std::string(trimmed);
  return result;
}

std::string mapExchangeCode(std::string_view code) {
  const std::string upper = ToUpperASCII(TrimSpace(code));
  for (std::string_view c : kApprovedCodes) {
    if (upper == c) return "approved";
  }
  for (std::string_view c : kDeclinedCodes) {
    if (upper == c) return "declined";
  }
  if (const auto zero = IntegerIsZero(upper)) return *zero ? "approved" : "declined";
  return "unknown";
}

TerminalResult parseFileExchangeOutput(std::string_view content, const Request& request) {
  // `text` and `lines` are views into this string, so it has to live until the reply has been
  // copied out of them.
  const std::string normalized = ReplaceAll(content, "\r\n", "\n");
  const std::string_view text = TrimSpace(normalized);
  TerminalResult result;
  if (text.empty()) {
    result.Status = "unknown";
    result.ResultCode = "EMPTY";
    result.ResultMessage = "empty output";
    return result;
  }
  const std::vector<std::string_view> lines = Split(text, '\n');
  const std::string_view first = TrimSpace(lines.front());
  // An "=" outweighs a ";" in the first line; later lines have no say in the layout.
  const ExchangeReply reply = Contains(first, "=")   ? ParseKeyValues(text, lines)
                              : Contains(first, ";") ? ParseFields(text, lines)
                                                     : ParseCodeLine(text, lines);
  result.Status = mapExchangeCode(reply.code);
  result.ProviderTransactionID = reply.reference;
  result.TerminalReference = reply.code;
  result.ResultCode = reply.code;
  // The amount is the one requested, in minor units, not one read from the reply: 1250 with
  // currency EUR reads "approved 1250 EUR".
  result.ResultMessage = result.Status == "approved"
                             ? fmt::format("approved {} {}", request.AmountCents, request.Currency)
                             : "file exchange: " + result.Status;
  result.SlipText = reply.slip;
  return result;
}

}  // namespace orbika::payment
