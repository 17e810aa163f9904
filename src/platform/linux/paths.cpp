/*
 * Picks the user's base directories for configuration and state from environment variables, read
 * afresh on each call, without creating or checking them on disk.
 */
#include "platform/paths.h"

#include <cstdlib>

namespace orbika::platform {
namespace {

// XDG base directories must be absolute; a relative value is to be ignored.
const char* AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails the slash test too, so it counts as unset.
  return (value != nullptr && value[0] == '/') ? value : nullptr;
}

}  // namespace

Result<std::filesystem::path> UserConfigBase() {
  if (const char* xdg = AbsoluteEnv("XDG_CONFIG_HOME")) return std::filesystem::path(xdg);
  // With XDG_CONFIG_HOME unset or relative, HOME=/home/a gives /home/a/.config.
  if (const char* home = AbsoluteEnv("HOME")) return std::filesystem::path(home) / ".config";
  return Error::New("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

std::filesystem::path UserLocalBase() {
  if (const char* xdg = AbsoluteEnv("XDG_STATE_HOME")) return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".local" / "state";
}

}  // namespace orbika::platform
