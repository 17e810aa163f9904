#include "config/dirs.h"

#include <system_error>

#include "base/path.h"
#include "platform/paths.h"

namespace orbika::config {
namespace fs = std::filesystem;
namespace {

constexpr const char* kCurrentName = "OrbikaAgent";
constexpr const char* kLegacyName = "OrbikaPrintAgent";

// An installation that started under the legacy name keeps it until the current directory exists;
// nothing is ever moved between the two.
fs::path ChooseDir(const fs::path& base) {
  const fs::path current = base / kCurrentName;
  const fs::path legacy = base / kLegacyName;
  std::error_code ec;
  const bool currentExists = fs::exists(current, ec);
  if (!currentExists && fs::is_directory(legacy, ec)) return legacy;
  return current;
}

}  // namespace

Result<fs::path> Dir() {
  auto base = platform::UserConfigBase();
  if (!base) return base.error();
  fs::path dir = ChooseDir(*base);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::FromErrorCode("mkdir " + PathText(dir), ec);
  fs::permissions(dir, fs::perms::owner_all, ec);
  return dir;
}

fs::path LocalDir() { return ChooseDir(platform::UserLocalBase()); }

fs::path LogPath() { return LocalDir() / "agent.log"; }

}  // namespace orbika::config
