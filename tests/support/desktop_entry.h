#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbika::testing {

// The raw Exec line of a desktop entry ("Exec=..."), empty when there is none.
std::string ExecLine(const std::string& entry);

// How a desktop session reads an Exec value: undo the string escapes, split into arguments by the
// quoting rules, then turn "%%" into "%".
std::vector<std::string> ParseExec(std::string_view raw);

}  // namespace orbika::testing
