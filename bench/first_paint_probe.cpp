// Times what a user sees after clicking the tray icon: runs the click (a command), then watches the
// X screen for the window titled "Orbika Agent" and reads its pixels every few milliseconds.
// Prints, in milliseconds after the click: the window mapped, the first pixel other than the
// window's background (the page's first paint), and the last change before the picture held still
// for a second (the page fully rendered).
//
//   first_paint_probe <command> [arguments...]

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTitle = "Orbika Agent";
constexpr unsigned long kBackground = 0xe9edf3;  // the window's colour before the page paints
constexpr auto kPollEvery = std::chrono::milliseconds(5);
constexpr auto kStillFor = std::chrono::seconds(1);
constexpr auto kGiveUpAfter = std::chrono::seconds(20);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string NameOf(Display* display, Window window) {
  XTextProperty text{};
  std::string name;
  if (XGetWMName(display, window, &text) != 0 && text.value != nullptr) {
    name.assign(reinterpret_cast<const char*>(text.value), text.nitems);
    XFree(text.value);
  }
  return name;
}

// The viewable window with our title, looked for among the window manager's frames' children.
std::optional<Window> FindWindow(Display* display, Window parent, int depth = 0) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable) continue;
    if (NameOf(display, children[i]) == kTitle) {
      found = children[i];
    } else if (depth < 2) {
      found = FindWindow(display, children[i], depth + 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The window's pixels, or nothing while it cannot be read (not yet mapped, or gone).
std::optional<std::vector<std::uint32_t>> Pixels(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display, window, &attributes) == 0) return std::nullopt;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  std::vector<std::uint32_t> pixels;
  pixels.reserve(static_cast<std::size_t>(attributes.width) * attributes.height);
  for (int y = 0; y < attributes.height; ++y) {
    for (int x = 0; x < attributes.width; ++x) pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  }
  XDestroyImage(image);
  return pixels;
}

bool OnlyBackground(const std::vector<std::uint32_t>& pixels) {
  for (const std::uint32_t pixel : pixels) {
    if (pixel != kBackground) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: first_paint_probe <command> [arguments...]\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    fmt::print(stderr, "first_paint_probe: no X display\n");
    return 1;
  }
  // Errors of windows that go away between listing and reading are expected; ignore them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  const Clock::time_point click = Clock::now();
  pid_t command = 0;
  if (posix_spawnp(&command, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
    fmt::print(stderr, "first_paint_probe: cannot run {}\n", argv[1]);
    return 1;
  }

  std::optional<Window> window;
  std::optional<Clock::time_point> mapped;
  std::optional<Clock::time_point> firstPaint;
  Clock::time_point lastChange = click;
  std::vector<std::uint32_t> previous;
  while (Clock::now() - click < kGiveUpAfter) {
    if (!window) {
      window = FindWindow(display, DefaultRootWindow(display));
      if (window) mapped = Clock::now();
    } else if (auto pixels = Pixels(display, *window)) {
      const Clock::time_point now = Clock::now();
      if (!firstPaint && !OnlyBackground(*pixels)) firstPaint = now;
      if (*pixels != previous) {
        lastChange = now;
        previous = std::move(*pixels);
      } else if (firstPaint && now - lastChange >= kStillFor) {
        break;
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  int status = 0;
  waitpid(command, &status, 0);
  XCloseDisplay(display);

  if (!mapped || !firstPaint) {
    fmt::print(stderr, "first_paint_probe: the window {}\n", mapped ? "never painted" : "never appeared");
    return 1;
  }
  fmt::print("window mapped: {:.0f} ms\nfirst paint: {:.0f} ms\nfully rendered: {:.0f} ms\n", Ms(*mapped - click),
             Ms(*firstPaint - click), Ms(lastChange - click));
  return 0;
}
