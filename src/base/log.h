#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace orbika {

// The one log writer: each message becomes a line "2026/12/15 10:04:05 message". Copies share the
// destination; writes from several threads never interleave within a line. Secrets never reach it.
class Logger {
 public:
  // A logger that drops everything.
  Logger();

  // Opens `path` for appending (owner-only when created). A file larger than 1 MiB is first moved to
  // "<path>.1". When the file cannot be opened, messages are dropped for the whole run.
  static Logger Open(const std::filesystem::path& path, const Clock& clock = Clock::System());

  // Hands every finished line to `sink`; for tests and for standard error. The sink may be called
  // from several threads at once.
  static Logger ToSink(std::function<void(std::string_view line)> sink, const Clock& clock = Clock::System());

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

inline constexpr std::uintmax_t kLogRotateBytes = 1 << 20;

}  // namespace orbika
