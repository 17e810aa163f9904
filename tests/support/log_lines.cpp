/*
 * Collects log messages in memory: the sink strips each line's time stamp and appends the rest
 * under the mutex, and readers get copies.
 */
#include "log_lines.h"

namespace orbika::testing {

Logger LogLines::logger(const Clock& clock) {
  // The sink captures `this`, so the logger must not write once this object is gone.
  return Logger::ToSink(
      [this](std::string_view line) {
        // "2026/12/15 10:04:05 message\n"
        std::string_view message = line.size() > 20 ? line.substr(20) : line;
        if (message.ends_with('\n')) message.remove_suffix(1);
        std::lock_guard lock(mu_);
        lines_.emplace_back(message);
      },
      clock);
}

std::vector<std::string> LogLines::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LogLines::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& line : lines()) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

void LogLines::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace orbika::testing
