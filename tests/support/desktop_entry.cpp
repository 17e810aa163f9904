/*
 * Reads the Exec line of a desktop entry for tests: ExecLine cuts the line out of the entry's
 * text, and ParseExec turns an Exec value into arguments in three passes whose order matters.
 */
#include "desktop_entry.h"

#include <utility>

namespace orbika::testing {

std::string ExecLine(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  if (start == std::string::npos) return {};
  const auto end = entry.find('\n', start + 1);
  // Without a closing newline `end` is npos, which makes the count so large that substr stops at
  // the end of the text.
  return entry.substr(start + 1, end - start - 1);
}

std::vector<std::string> ParseExec(std::string_view raw) {
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    const char c = raw[++i];
    if (c == 's')
      value += ' ';
    else if (c == 'n')
      value += '\n';
    else if (c == 't')
      value += '\t';
    else if (c == 'r')
      value += '\r';
    else if (c == '\\')
      value += '\\';
    else
      value += std::string("\\") + c;
  }
  std::vector<std::string> args;
  std::string arg;
  bool inArg = false;
  bool quoted = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        arg += value[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        arg += c;
      }
    } else if (c == ' ') {
      if (inArg) args.push_back(std::exchange(arg, {}));
      inArg = false;
    } else {
      // Set on an opening quote too, so `""` yields an empty argument instead of none.
      inArg = true;
      if (c == '"') {
        quoted = true;
      } else {
        arg += c;
      }
    }
  }
  if (inArg) args.push_back(arg);
  for (auto& a : args) {
    // Searching on from at + 1 skips the "%" just kept, so "%%%%" becomes "%%" and not "%".
    for (auto at = a.find("%%"); at != std::string::npos; at = a.find("%%", at + 1)) a.erase(at, 1);
  }
  return args;
}

}  // namespace orbika::testing
