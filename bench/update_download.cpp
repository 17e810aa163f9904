// One update as the agent makes it, for bench/update_download.sh: checks the manifest at the server
// base given, then downloads, verifies and stages the artifact beside the executable given.
//
//   update_download <server base> <executable>
#include <cstdio>

#include "update/updater.h"

int main(int argc, char** argv) {
  using namespace orbika;
  if (argc != 3) {
    std::fputs("usage: update_download <server base> <executable>\n", stderr);
    return 2;
  }
  auto updater = update::Updater::Create({.currentVersion = "1.0.0", .serverBase = argv[1], .executable = argv[2]}, {});
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().Text().c_str());
    return 1;
  }
  const auto release = (*updater)->Check(Context::Background());
  if (!release || !*release) {
    std::fputs(release ? "no release on offer\n" : (release.error().Text() + "\n").c_str(), stderr);
    return 1;
  }
  if (auto installed = (*updater)->DownloadAndInstall(Context::Background()); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().Text().c_str());
    return 1;
  }
  return 0;
}
