#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbika::testing {

// Sets or unsets environment variables for one scope and restores them after.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard();

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh temporary directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private home for one test: HOME, XDG_CONFIG_HOME, XDG_STATE_HOME, XDG_RUNTIME_DIR and the
// Windows-style variables point into a temporary directory, so the agent's files never touch the real user's.
class TempHome {
 public:
  TempHome();
  // The same with the home in a folder named `userName` (UTF-8), as Windows names a user's profile.
  explicit TempHome(std::string_view userName);

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path configBase() const { return path() / "config"; }
  std::filesystem::path stateBase() const { return path() / "state"; }
  std::filesystem::path runtimeDir() const { return path() / "run"; }
  EnvGuard& env() { return env_; }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  EnvGuard env_;
};

}  // namespace orbika::testing
