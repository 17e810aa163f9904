#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/timestamp.h"
#include "platform/files.h"

namespace orbika {

struct Logger::Destination {
  explicit Destination(const Clock& c) : clock(c) {}
  ~Destination() {
    if (file != nullptr) std::fclose(file);
  }
  const Clock& clock;
  std::mutex mu;
  std::FILE* file = nullptr;
  // Called outside `mu`, so a slow or logging sink holds up no other writer; Close drops it.
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
};

Logger::Logger() : destination_(std::make_shared<Destination>(Clock::System())) {}

Logger Logger::Open(const std::filesystem::path& path, const Clock& clock) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  if (fs::file_size(path, ec) > kLogRotateBytes && !ec) {
    fs::rename(path, fs::path(path.string() + ".1"), ec);
  }
  auto destination = std::make_shared<Destination>(clock);
  if (auto file = platform::OpenForAppend(path, fs::perms::owner_read | fs::perms::owner_write)) {
    destination->file = *file;
  }
  return Logger(std::move(destination));
}

Logger Logger::ToSink(std::function<void(std::string_view line)> sink, const Clock& clock) {
  auto destination = std::make_shared<Destination>(clock);
  destination->sink = std::make_shared<const std::function<void(std::string_view)>>(std::move(sink));
  return Logger(std::move(destination));
}

void Logger::Print(std::string_view message) const {
  auto& d = *destination_;
  std::string line = FormatLogStamp(d.clock.Now());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::shared_ptr<const std::function<void(std::string_view)>> sink;
  {
    std::lock_guard lock(d.mu);
    if (d.file != nullptr) {
      std::fwrite(line.data(), 1, line.size(), d.file);
      std::fflush(d.file);
    }
    sink = d.sink;
  }
  if (sink) (*sink)(line);
}

void Logger::Close() const {
  std::lock_guard lock(destination_->mu);
  if (destination_->file != nullptr) std::fclose(destination_->file);
  destination_->file = nullptr;
  destination_->sink.reset();
}

}  // namespace orbika
