#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/headless.h"

int main(int argc, char** argv) {
  namespace desktop = orbika::desktop;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  switch (desktop::ParseCommand(args)) {
    case desktop::Command::kUninstall:
      return desktop::Uninstall();
    case desktop::Command::kVersion:
      std::printf("%s\n", desktop::VersionLine().c_str());
      return 0;
    case desktop::Command::kHeadless:
      return desktop::RunHeadless();
    case desktop::Command::kUsage:
      break;
  }
  const std::string_view usage = desktop::Usage();
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return 2;
}
