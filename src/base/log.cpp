/*
 * Stamps messages and passes them to a file or a sink, held in a Destination that copies of a
 * Logger share. Print builds the line before taking the mutex, writes and flushes the file under
 * it, and calls the sink after releasing it. Close clears both targets under the same mutex.
 */
#include "base/log.h"

#include <mutex>

namespace orbika {

struct Logger::Destination {
  Destination(const Clock& c, UtcOffsetFn offset) : clock(c), utcOffset(offset) {}
  // Held by reference, so the clock must outlive the logger and its copies.
  const Clock& clock;
  const UtcOffsetFn utcOffset;  // null: UTC
  std::mutex mu;
  File file;
  // Called outside `mu`, so a slow or logging sink holds up no other writer; Close drops it.
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
};

Logger::Logger() : destination_(std::make_shared<Destination>(Clock::System(), nullptr)) {}

Logger Logger::ToFile(File file, const Clock& clock, UtcOffsetFn utcOffset) {
  auto destination = std::make_shared<Destination>(clock, utcOffset);
  destination->file = std::move(file);
  return Logger(std::move(destination));
}

Logger Logger::ToSink(std::function<void(std::string_view line)> sink, const Clock& clock, UtcOffsetFn utcOffset) {
  auto destination = std::make_shared<Destination>(clock, utcOffset);
  destination->sink = std::make_shared<const std::function<void(std::string_view)>>(std::move(sink));
  return Logger(std::move(destination));
}

void Logger::Print(std::string_view message) const {
  auto& d = *destination_;
  const WallTime now = d.clock.Now();
  std::string line = FormatLogStamp(now, d.utcOffset != nullptr ? d.utcOffset(now) : std::chrono::seconds::zero());
  line += ' ';
  line += message;
  // The space added above means back() never meets an empty string, even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(d.mu);
    if (d.file != nullptr) {
      std::fwrite(line.data(), 1, line.size(), d.file.get());
      std::fflush(d.file.get());
    }
    // This copy keeps the function alive if Close runs meanwhile, so a line already under way may
    // still reach the sink after Close returns.
    sink = d.sink;
  }
  if (sink) (*sink)(line);
}

void Logger::Close() const {
  std::lock_guard lock(destination_->mu);
  destination_->file.reset();
  destination_->sink.reset();
}

}  // namespace orbika
