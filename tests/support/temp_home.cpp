#include "temp_home.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "base/path.h"

namespace orbika::testing {

namespace {

// Names and values are UTF-8; Windows takes them as UTF-16, never in the ANSI code page, which has
// no letters for most user names.
#if defined(_WIN32)
std::wstring Wide(const std::string& text) { return PathFromText(text).wstring(); }
#endif

void SetVariable(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  ::_wputenv_s(Wide(name).c_str(), Wide(value).c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetVariable(const std::string& name) {
#if defined(_WIN32)
  ::_wputenv_s(Wide(name).c_str(), L"");  // an empty value removes the variable
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      SetVariable(it->first, *it->second);
    } else {
      UnsetVariable(it->first);
    }
  }
}

void EnvGuard::Remember(const std::string& name) {
#if defined(_WIN32)
  const wchar_t* old = ::_wgetenv(Wide(name).c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(PathText(old)) : std::nullopt);
#else
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
#endif
}

void EnvGuard::Set(const std::string& name, const std::string& value) {
  Remember(name);
  SetVariable(name, value);
}

void EnvGuard::Unset(const std::string& name) {
  Remember(name);
  UnsetVariable(name);
}

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() / ("orbika-test-" + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : TempHome(std::string_view()) {}

TempHome::TempHome(std::string_view userName)
    : path_(userName.empty() ? dir_.path() : dir_.path() / PathFromText(userName)) {
  std::filesystem::create_directories(path_);
  env_.Set("HOME", PathText(path()));
  env_.Set("XDG_CONFIG_HOME", PathText(configBase()));
  env_.Set("XDG_STATE_HOME", PathText(stateBase()));
  env_.Set("APPDATA", PathText(configBase()));
  env_.Set("LOCALAPPDATA", PathText(stateBase()));
  // Where a running copy of the agent answers later launches: private, as the session's own is.
  std::filesystem::create_directories(runtimeDir());
  std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
  env_.Set("XDG_RUNTIME_DIR", PathText(runtimeDir()));
}

}  // namespace orbika::testing
