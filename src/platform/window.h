#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

// The control panel's window. On Linux it lives in a child process of this same program (GTK 3 and
// WebKitGTK, loaded there alone), started when the window is first shown and ended once it has
// stayed hidden a while: a web view costs a few hundred MiB, a hidden window nothing. The agent
// process never loads a toolkit.
//
// On Windows it is Microsoft Edge in app mode with a profile of its own (no web view SDK is linked):
// Show starts `msedge --app=<address>`, or opens the address in the default browser when Edge is
// missing. Edge's window cannot be hidden from outside, so closing it is hiding it, Hide closes it at
// once (there is no hidden lifetime), and the next Show starts it again. The child flag, the child
// exit codes and RunChild are Linux's; a Windows program started with the flag ends at once.
namespace orbika::platform::window {

// The argument that makes the program the window's child process. The program's entry point looks
// for it before anything else (IsChildLaunch) and then hands over to RunChild.
inline constexpr std::string_view kChildFlag = "--window-child";

inline constexpr std::chrono::milliseconds kDefaultHiddenLifetime = std::chrono::minutes(5);

// The child's exit code when it cannot show a window: no display, or no GTK or WebKitGTK to load.
inline constexpr int kChildCannotShow = 3;

// The environment variable that shortens the hidden lifetime, in milliseconds, for tests.
inline constexpr const char* kHiddenLifetimeVariable = "ORBIKA_WINDOW_HIDDEN_MS";

// kDefaultHiddenLifetime, or the positive whole number of milliseconds in kHiddenLifetimeVariable.
std::chrono::milliseconds HiddenLifetimeFromEnvironment();

struct Options {
  std::string title = "Orbika Agent";
  std::string icon;  // PNG bytes; scaled to 64 pixels in the child when larger. Empty: no icon.
  // How long the window may stay hidden before its process is ended; the next Show starts another.
  std::chrono::milliseconds hiddenLifetime = kDefaultHiddenLifetime;
  // The program's local directory (Windows: Edge's profile lives in its "edge" folder, and Create
  // fails without it). Unused on Linux.
  std::filesystem::path localDir;
  // The user closed the window, which only hid it (Windows: Edge ended without Hide). Called on
  // the host's thread.
  std::function<void()> onClosed;
  // The child process ended: its exit code, or 128 + the signal that ended it (Windows: Edge's
  // code). Called on the host's thread, or in the destructor.
  std::function<void(int code)> onChildExit;
  // The page followed a link that leaves its own origin (only http and https ones are passed on);
  // the window never shows another site, so the caller opens it in the browser. The host's thread.
  std::function<void(std::string url)> onOpenURL;
  Logger logger;
};

// The agent's handle on the window. Callbacks run on a thread of the host without its lock held, so
// they may call Show and Hide, but must not destroy the host.
class Host {
 public:
  static Result<std::unique_ptr<Host>> Create(Options options);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // Asks the child to quit, kills it after a short limit, and reaps it.
  ~Host();

  // Starts the child unless one runs, hands it `address` (the launch address with its secret: over
  // a socket, never on a command line or in the environment) when it differs from the one it has,
  // then shows and raises the window. Fails when the child cannot be started or told. Windows: the
  // address goes on Edge's command line, which only the user's own session can read; acceptable
  // for a loopback address that also checks Host and Origin.
  Status Show(std::string_view address);
  // Hides the window (without waiting for it) and starts the hidden lifetime. Nothing without a child.
  void Hide();

  // The child's process id while one runs; for logs and tests.
  std::optional<std::int64_t> ChildId() const;

 private:
  struct State;
  explicit Host(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// True when the program was started as the window's child process.
bool IsChildLaunch(std::span<const std::string_view> args);

// The child process's whole life: loads GTK and WebKitGTK, serves the window until the agent says
// quit or goes away, then ends the process without running destructors (the toolkit's threads and
// process-wide state are never torn down). Exit codes: 0 after quit or when the agent went away,
// 3 when the toolkit cannot be loaded or has no display, 4 when started without the agent's socket.
[[noreturn]] void RunChild();

}  // namespace orbika::platform::window
