// The window as Edge in app mode, with a stand-in msedge.exe registered under App Paths, and the
// default browser (winebrowser, pointed at a stand-in script) when there is no Edge.
#include "platform/window.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "temp_home.h"

namespace orbika::platform::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::TempDir;

constexpr const wchar_t* kAppPathsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr const wchar_t* kWineBrowserKey = L"Software\\Wine\\WineBrowser";
// Where browser-stub.sh writes, as the Wine prefix's C: drive has it.
const fs::path kBrowserLog = L"C:\\orbika-browser-stub.log";

// The registry entry is used from other directories, so a build path that may be relative is made
// absolute first.
fs::path WindowsPath(const char* path) {
  wchar_t full[MAX_PATH] = {};
  ::GetFullPathNameW(fs::path(path).wstring().c_str(), MAX_PATH, full, nullptr);
  return full;
}

// Returns void because the ASSERT macros require it. A failed one leaves just this function, and
// SetUp goes on. A null name sets the key's default value.
void SetValue(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY opened = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and includes the terminating NUL: "abc" takes (3 + 1) * 2 = 8.
  EXPECT_EQ(::RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(opened);
}

std::vector<std::string> Lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits up to 20 s for the file to hold `count` lines.
std::vector<std::string> WaitLines(const fs::path& file, std::size_t count) {
  // 400 tries of 50 ms. On a timeout the lines so far are returned, and the caller's check of
  // their number fails.
  for (int i = 0; i < 400 && Lines(file).size() < count; ++i) ::Sleep(50);
  return Lines(file);
}

// Splits a logged command line by Windows' own rules, so the tests see the arguments as a program
// would. The program's name comes first, at index 0.
std::vector<std::wstring> Arguments(const std::string& commandLine) {
  int count = 0;
  // Through u8string the bytes are read as UTF-8; a path made from a plain string would take them
  // as the ANSI code page.
  const std::wstring wide = fs::path(std::u8string(commandLine.begin(), commandLine.end())).wstring();
  wchar_t** argv = ::CommandLineToArgvW(wide.c_str(), &count);
  std::vector<std::wstring> out(argv, argv + count);
  ::LocalFree(argv);
  return out;
}

// The visible top-level window of a process, waiting up to 20 s for it.
HWND WindowOf(std::int64_t pid) {
  for (int i = 0; i < 400; ++i) {
    HWND window = nullptr;
    // Each call goes on after the window found last, so windows of the same class that belong to
    // other processes are passed over.
    while ((window = ::FindWindowExW(nullptr, window, L"OrbikaEdgeStub", nullptr)) != nullptr) {
      DWORD owner = 0;
      ::GetWindowThreadProcessId(window, &owner);
      if (owner == pid && ::IsWindowVisible(window)) return window;
    }
    ::Sleep(50);
  }
  return nullptr;
}

// Records the host's callbacks for the test to check. The lock lets them arrive on another thread
// while the test waits or reads.
class Events {
 public:
  void Closed() {
    std::lock_guard lock(mu_);
    ++closed_;
    changed_.notify_all();
  }
  void Exited(int code) {
    std::lock_guard lock(mu_);
    exits_.push_back(code);
    changed_.notify_all();
  }
  // The count is the total since the test began, not of new exits, so an exit that came before the
  // call also satisfies it.
  bool WaitExits(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return exits_.size() >= count; });
  }
  int closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::vector<int> exits() {
    std::lock_guard lock(mu_);
    return exits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int closed_ = 0;
  std::vector<int> exits_;
};

class WindowsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stubLog_ = dir_.path() / "edge.log";
    // Set before a test creates its host, because a started process gets its environment from this
    // one.
    env_.Set("ORBIKA_EDGE_STUB_LOG", stubLog_.string());
    // No Edge in the usual folders, whatever the prefix holds.
    for (const char* base : {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"}) env_.Set(base, dir_.path().string());
    // App Paths keeps the program's path in the key's default value, hence the null name.
    SetValue(kAppPathsKey, nullptr, WindowsPath(ORBIKA_EDGE_STUB).wstring());
    // Never a real browser: the fallback reaches this stand-in.
    fs::remove(kBrowserLog);
    SetValue(kWineBrowserKey, L"Browsers", fs::path(ORBIKA_BROWSER_STUB).wstring());
    // Wine's desktop ends with the last window on it; this one keeps it up between Edges.
    keeper_ = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    if (keeper_ != nullptr) ::DestroyWindow(keeper_);
    fs::remove(kBrowserLog);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kAppPathsKey);
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kWineBrowserKey, L"Browsers");
  }

  // The callbacks use this fixture. A test holds its host in a local variable, so the host is gone
  // before events_ is destroyed.
  std::unique_ptr<Host> Create() {
    auto host = Host::Create({.localDir = dir_.path() / "local",
                              .onClosed = [this] { events_.Closed(); },
                              .onChildExit = [this](int code) { events_.Exited(code); }});
    if (!host) ADD_FAILURE() << host.error().Text();
    return host ? std::move(*host) : nullptr;
  }

  TempDir dir_;
  EnvGuard env_;
  fs::path stubLog_;
  HWND keeper_ = nullptr;
  Events events_;
};

TEST_F(WindowsWindowTest, ShowStartsEdgeInAppModeWithItsOwnProfileOnce) {
  auto host = Create();
  ASSERT_TRUE(host);
  const std::string address = "http://127.0.0.1:4321/?launch=a\\\"b\\";
  const Status shown = host->Show(address);
  ASSERT_TRUE(shown) << shown.error().Text();
  const auto first = host->ChildId();
  ASSERT_TRUE(first);
  auto lines = WaitLines(stubLog_, 1);
  ASSERT_EQ(lines.size(), 1u);
  const auto args = Arguments(lines[0]);
  // The program's name and three switches, with nothing split off the address.
  ASSERT_EQ(args.size(), 4u) << lines[0];
  EXPECT_EQ(args[1], L"--app=" + fs::path(address).wstring());
  EXPECT_EQ(args[2], L"--user-data-dir=" + (dir_.path() / "local" / "edge").wstring());
  EXPECT_EQ(args[3], L"--no-first-run");

  // Shown again: the same window is raised, nothing new starts.
  ASSERT_NE(WindowOf(*first), nullptr);
  ASSERT_TRUE(host->Show(address));
  EXPECT_EQ(host->ChildId(), first);

  // Another address: the old Edge goes, a new one gets it.
  ASSERT_TRUE(host->Show("http://127.0.0.1:4322/"));
  ASSERT_TRUE(host->ChildId());
  // The new Edge must already have its id when Show returns, with no wait in between.
  EXPECT_NE(host->ChildId(), first);
  lines = WaitLines(stubLog_, 2);
  // The log gains a line with each start, so exactly two also proves that the repeated Show
  // started nothing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Arguments(lines[1]).at(1), L"--app=http://127.0.0.1:4322/");
  // The replaced Edge reports its exit but not a closing: onClosed is kept for a window closed
  // from outside the host.
  ASSERT_TRUE(events_.WaitExits(1));
  EXPECT_EQ(events_.closed(), 0);
}

TEST_F(WindowsWindowTest, ClosingEdgeIsHidingAndShowStartsItAgain) {
  auto host = Create();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->Show("http://127.0.0.1:4321/"));
  const auto pid = host->ChildId();
  ASSERT_TRUE(pid);
  // Waits until the window is up, since there is nothing to post the close message to before that.
  HWND window = WindowOf(*pid);
  ASSERT_NE(window, nullptr);
  ::PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(events_.WaitExits(1));
  EXPECT_EQ(events_.exits(), std::vector<int>{0});
  // The exit and the closing are separate callbacks, so the second may still be on its way. Events
  // has no wait for it, hence the polling.
  for (int i = 0; i < 400 && events_.closed() == 0; ++i) ::Sleep(50);
  EXPECT_EQ(events_.closed(), 1);
  EXPECT_FALSE(host->ChildId());

  ASSERT_TRUE(host->Show("http://127.0.0.1:4321/"));
  EXPECT_TRUE(host->ChildId());
  EXPECT_NE(host->ChildId(), pid);
  EXPECT_EQ(WaitLines(stubLog_, 2).size(), 2u);
}

TEST_F(WindowsWindowTest, HideAndTheHostsEndCloseEdge) {
  auto host = Create();
  ASSERT_TRUE(host);
  host->Hide();  // nothing shown: nothing happens
  ASSERT_TRUE(host->Show("http://127.0.0.1:4321/"));
  // Makes sure that Hide meets an Edge with its window up, not one that is still starting.
  ASSERT_NE(WindowOf(*host->ChildId()), nullptr);
  host->Hide();
  // The id is dropped by the time Hide returns, while the exit may be reported later and is waited
  // for.
  EXPECT_FALSE(host->ChildId());
  ASSERT_TRUE(events_.WaitExits(1));

  ASSERT_TRUE(host->Show("http://127.0.0.1:4321/"));
  const auto pid = host->ChildId();
  ASSERT_TRUE(pid);
  // Opened while Edge still runs: the handle keeps the process object alive, so its end can be
  // checked after the host is gone.
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*pid));
  ASSERT_NE(process, nullptr);
  host.reset();
  // A timeout of 0 does not wait, so Edge must have ended before the host's destructor returned.
  EXPECT_EQ(::WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  ::CloseHandle(process);
  // One exit from Hide and one from the host's end. The second is read without waiting, so it must
  // have been reported before the destructor returned. Neither counts as a closing.
  EXPECT_EQ(events_.exits().size(), 2u);
  EXPECT_EQ(events_.closed(), 0);
}

TEST_F(WindowsWindowTest, WithoutEdgeTheDefaultBrowserOpensTheAddress) {
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kAppPathsKey);

  auto host = Create();
  ASSERT_TRUE(host);
  ASSERT_TRUE(host->Show("http://127.0.0.1:4321/#panel"));
  // The browser is not the host's child, so Show succeeds without an id.
  EXPECT_FALSE(host->ChildId());
  const auto lines = WaitLines(kBrowserLog, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "http://127.0.0.1:4321/#panel");
  EXPECT_TRUE(Lines(stubLog_).empty());
}

TEST_F(WindowsWindowTest, RefusesWhatItCannotUse) {
  EXPECT_FALSE(Host::Create({}));
  auto host = Create();
  ASSERT_TRUE(host);
  // A scheme other than http, a line break with a switch after it, a switch in place of an
  // address, and no address at all. Each must be refused before a process starts, so there is no
  // child afterwards.
  for (const char* address : {"file:///C:/Windows/win.ini", "http://127.0.0.1/\n--x", "--app=http://x/", ""}) {
    EXPECT_FALSE(host->Show(address)) << address;
  }
  EXPECT_FALSE(host->ChildId());
}

}  // namespace
}  // namespace orbika::platform::window
