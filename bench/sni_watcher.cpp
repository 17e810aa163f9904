// A stand-in desktop panel for bench/idle_desktop.sh: owns org.kde.StatusNotifierWatcher on the
// session bus and takes registrations until it is ended, so that the agent runs as it does on a
// desktop with a tray.
#include "platform/process.h"
#include "sni_host.h"

int main() {
  orbika::platform::BlockTerminationSignals();
  orbika::testing::Watcher watcher;
  watcher.Own();
  (void)orbika::platform::WaitForTerminationSignal();
  return 0;
}
