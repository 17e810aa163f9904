/*
 * Lets a slip through, unaltered, only for an approved payment whose slip text is not blank.
 */
#include "payment/slip.h"

#include "base/strings.h"

namespace orbika::payment {

std::optional<std::string> SlipToPrint(std::string_view status, const TerminalResult& result) {
  if (status != "approved" || TrimSpace(result.SlipText).empty()) return std::nullopt;
  return result.SlipText;
}

}  // namespace orbika::payment
