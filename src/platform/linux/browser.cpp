#include "platform/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <thread>

extern char** environ;

namespace orbika::platform {
void OpenInBrowser(std::string_view url) {
  if (!IsWebAddress(url)) return;
  std::string address(url);
  char program[] = "xdg-open";
  char* argv[] = {program, address.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attrs;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attrs);
  // Our standard output may be read by a person or a script; the browser's chatter stays out of it.
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  // Its own session, so that a terminal's Ctrl+C aimed at us does not reach the browser.
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, program, &files, &attrs, argv, environ);
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&files);
  if (failed != 0) return;
  // xdg-open returns once the browser is on its way; reaping it must not hold the caller.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace orbika::platform
