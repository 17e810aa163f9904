#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "payment/adapter.h"

namespace orbika::payment {

// The card slip to print for an outcome: the terminal's slip text, untouched, when the payment was
// approved and the text holds more than white space; otherwise none. A declined or unknown payment
// never prints, and a slip is never made up when the terminal gave none.
std::optional<std::string> SlipToPrint(std::string_view status, const TerminalResult& result);

}  // namespace orbika::payment
