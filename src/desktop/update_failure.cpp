/*
 * Hands a message from one program run to a later one through a file in configDir.
 */
#include "desktop/update_failure.h"

#include <system_error>

#include "platform/files.h"

namespace orbika::desktop {
namespace {

constexpr const char* kFailureFile = "update-failure.txt";
// A message is one sentence; anything longer was not written by RecordUpdateFailure.
constexpr std::size_t kMaxMessage = 4096;

}  // namespace

Status RecordUpdateFailure(const std::filesystem::path& configDir, std::string_view message) {
  return platform::WriteFileAtomic(configDir / kFailureFile, message);
}

std::optional<std::string> TakeUpdateFailure(const std::filesystem::path& configDir) {
  const auto path = configDir / kFailureFile;
  auto message = platform::ReadFile(path, kMaxMessage);
  std::error_code ignored;
  // Removed whatever the read gave, so an unreadable or empty file does not linger; with the
  // error_code a failed removal does not throw, and the message is still returned.
  std::filesystem::remove(path, ignored);
  if (!message || message->empty()) return std::nullopt;
  return std::move(*message);
}

}  // namespace orbika::desktop
