#pragma once

#include <string>
#include <string_view>

namespace orbika::payment {

// `text` in double quotes with special characters escaped, for log lines and messages that show a
// value as typed: quotes and backslashes get a backslash, control characters become \n, \t, \x1b
// or \u0085 and the like, and each invalid UTF-8 byte becomes \xNN.
std::string QuoteText(std::string_view text);

}  // namespace orbika::payment
