#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "payment/adapter.h"

namespace orbika::payment {

// Reads a terminal's free-form reply line for approval, decline and cancellation words. Every test
// is made on the trimmed reply in ASCII upper case; a reply without any known word is "unknown"
// with "BAD_REPLY". Never fails.
TerminalResult ParseTerminalReply(std::string_view reply, std::string_view providerReference);

// "unexpected lan reply: <trimmed reply>".
Error ErrUnexpectedReply(std::string_view reply);

// The transaction reference in a reply: the word after "RRN=", or everything after "RRN:".
// `upper` is the trimmed reply in ASCII upper case; the value keeps the reply's letter case.
std::string extractRRN(std::string_view trimmedReply, std::string_view upper);

// True when `upper` holds a phrase that denies an approval ("NOT APPROVED", "APPROVED=NO", ...).
bool containsNegApproval(std::string_view upper);

// True when `word` occurs in `upper` with no token character directly before or after it.
bool hasToken(std::string_view upper, std::string_view word);

// ASCII letters, digits and "_".
bool isTokenChar(char c);

// Reads a reply file of terminal software serving the exchange folders: key=value lines, a line
// of ";"-separated fields, or a bare code line followed by the slip. Never fails.
TerminalResult parseFileExchangeOutput(std::string_view content, const Request& request);

// The status a terminal software's result code stands for: "approved", "declined" or "unknown".
std::string mapExchangeCode(std::string_view code);

}  // namespace orbika::payment
