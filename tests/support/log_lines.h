#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace orbika::testing {

// The log's messages, without their time stamps, collected from any thread.
class LogLines {
 public:
  Logger logger(const Clock& clock = Clock::System());
  std::vector<std::string> lines() const;
  // How many lines start with `prefix`.
  std::size_t count(std::string_view prefix) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace orbika::testing
