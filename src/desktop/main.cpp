#include <cstdio>
#include <string_view>

#include "base/version.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") {
      std::printf("orbika-agent %.*s (%s; %s)\n", static_cast<int>(orbika::Version().size()), orbika::Version().data(),
                  orbika::platform::kOsName, orbika::platform::kArchName);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: orbika-agent --version\n");
  return 2;
}
