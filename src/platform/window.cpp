/*
 * Reads the hidden lifetime from the environment and recognises the window child's command line;
 * both functions keep no state.
 */
#include "platform/window.h"

#include <charconv>
#include <cstdlib>

namespace orbika::platform::window {

std::chrono::milliseconds HiddenLifetimeFromEnvironment() {
  const char* text = std::getenv(kHiddenLifetimeVariable);
  const std::string_view value = text == nullptr ? "" : text;
  long long ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Text after the digits counts as bad: 5000 gives five seconds, 5000ms the default.
  if (ec != std::errc{} || end != value.data() + value.size() || ms <= 0) return kDefaultHiddenLifetime;
  return std::chrono::milliseconds(ms);
}

bool IsChildLaunch(std::span<const std::string_view> args) { return !args.empty() && args.front() == kChildFlag; }

}  // namespace orbika::platform::window
