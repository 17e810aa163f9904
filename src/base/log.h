#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/file.h"
#include "base/timestamp.h"

namespace orbika {

// The one log writer: each message becomes a line "2026/12/15 10:04:05 message". Copies share the
// destination; writes from several threads never interleave within a line. Secrets never reach it.
// Opening the log file is the platform layer's (platform/log_file.h).
class Logger {
 public:
  // A logger that drops everything.
  Logger();

  // Appends every line to `file`, which it closes when the last copy goes. The stamps are at the
  // offset `utcOffset` gives.
  static Logger ToFile(File file, const Clock& clock, UtcOffsetFn utcOffset);

  // Hands every finished line to `sink`; for tests and for standard error. The sink may be called
  // from several threads at once. The stamps are in UTC unless `utcOffset` is given.
  static Logger ToSink(std::function<void(std::string_view line)> sink, const Clock& clock = Clock::System(),
                       UtcOffsetFn utcOffset = nullptr);

  void Print(std::string_view message) const;

  template <class... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

  // Closes the file; later messages are dropped.
  void Close() const;

 private:
  struct Destination;
  explicit Logger(std::shared_ptr<Destination> destination) : destination_(std::move(destination)) {}
  std::shared_ptr<Destination> destination_;
};

}  // namespace orbika
