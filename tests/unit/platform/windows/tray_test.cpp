// The tray on a Wine desktop with a shell: what the setters take, and the shell's messages, posted
// to the tray's window as the shell posts them, reaching the callbacks.
#include "platform/tray.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace orbika::platform {
namespace {

using namespace std::chrono_literals;

// What the shell knows of the tray's window: its class and the callback message given to it.
constexpr const wchar_t* kTrayClass = L"OrbikaAgentTray";
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

std::string IconPNG() {
  std::ifstream in(ORBIKA_TRAY_ICON, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The top-level window of this process with this class, waiting up to 20 s for it.
HWND FindOwnWindow(const wchar_t* windowClass, bool visibleOnly = false) {
  for (int i = 0; i < 400; ++i) {
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, windowClass, nullptr)) != nullptr) {
      DWORD pid = 0;
      ::GetWindowThreadProcessId(window, &pid);
      if (pid == ::GetCurrentProcessId() && (!visibleOnly || ::IsWindowVisible(window))) return window;
    }
    ::Sleep(50);
  }
  return nullptr;
}

class Reports {
 public:
  void Activated() {
    std::lock_guard lock(mu_);
    ++activations_;
    changed_.notify_all();
  }
  void Menu(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
    changed_.notify_all();
  }
  bool WaitActivations(int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return activations_ >= count; });
  }
  bool WaitMenu(std::size_t count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return ids_.size() >= count; });
  }
  int activations() {
    std::lock_guard lock(mu_);
    return activations_;
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int activations_ = 0;
  std::vector<std::string> ids_;
};

const std::vector<TrayMenuItem> kMenu = {
    {.id = "status", .label = "● Online", .enabled = false},
    {.separator = true},
    {.id = "open", .label = "Print & pay"},
    {.id = "settings", .label = "პარამეტრები"},
    {.separator = true},
    {.id = "quit", .label = "Quit"},
};

class WindowsTrayTest : public ::testing::Test {
 protected:
  std::unique_ptr<Tray> Start(std::string png = IconPNG()) {
    auto tray = Tray::Start({.iconPNG = std::move(png),
                             .title = "Orbika Agent",
                             .onActivate = [this] { reports_.Activated(); },
                             .onMenu = [this](const std::string& id) { reports_.Menu(id); }});
    if (!tray) {
      ADD_FAILURE() << tray.error().Text();
      return nullptr;
    }
    window_ = FindOwnWindow(kTrayClass);
    EXPECT_NE(window_, nullptr);
    return std::move(*tray);
  }

  // What the shell posts for an event on the icon (NOTIFYICON_VERSION_4).
  void Shell(UINT event, int x = 0, int y = 0) {
    ::PostMessageW(window_, kCallbackMessage, MAKEWPARAM(x, y), MAKELPARAM(event, kIconId));
  }

  Reports reports_;
  HWND window_ = nullptr;
};

TEST_F(WindowsTrayTest, StartsOnAShellDesktopAndTakesEveryChange) {
  auto tray = Start();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->HostAvailable());
  tray->SetMenu(kMenu);
  tray->SetMenu(kMenu);
  // Past the shell's 127 units, with a character of two units across the limit.
  tray->SetTooltip("Orbika Agent — " + std::string(111, 'x') + "😀😀", "Cafe");
  tray->SetTooltip("", "");
  tray->SetVisible(false);
  tray->SetVisible(false);
  tray->SetVisible(true);
  // The shell restarting: the icon goes up again.
  ::PostMessageW(window_, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  Shell(NIN_SELECT);
  ASSERT_TRUE(reports_.WaitActivations(1));
  EXPECT_TRUE(tray->HostAvailable());
}

TEST_F(WindowsTrayTest, StartFailsWithoutAPNGOrWithATrayUpAlready) {
  EXPECT_FALSE(Tray::Start({.iconPNG = "GIF89a"}));
  EXPECT_FALSE(Tray::Start({}));
  auto tray = Start();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(Tray::Start({.iconPNG = IconPNG()}));
  tray.reset();
  EXPECT_TRUE(Start());  // the first one left nothing behind
}

TEST_F(WindowsTrayTest, ClickAndKeyboardActivateOnceEach) {
  auto tray = Start();
  ASSERT_TRUE(tray);
  // The shell posts the plain mouse messages before NIN_SELECT; only the latter counts.
  Shell(WM_LBUTTONDOWN);
  Shell(WM_LBUTTONUP);
  Shell(NIN_SELECT);
  Shell(NIN_KEYSELECT);
  ASSERT_TRUE(reports_.WaitActivations(2));
  Shell(WM_MOUSEMOVE);
  Shell(NIN_SELECT);
  ASSERT_TRUE(reports_.WaitActivations(3));
  EXPECT_EQ(reports_.activations(), 3);
  EXPECT_TRUE(reports_.ids().empty());
}

TEST_F(WindowsTrayTest, RightClickShowsTheMenuWhoseEnabledItemsReportTheirIds) {
  auto tray = Start();
  ASSERT_TRUE(tray);
  tray->SetMenu(kMenu);
  Shell(WM_CONTEXTMENU, 10, 10);
  HWND popup = FindOwnWindow(L"#32768", true);
  ASSERT_NE(popup, nullptr);
  auto* menu = reinterpret_cast<HMENU>(::SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);

  struct Shown {
    std::wstring label;
    bool grayed;
    bool separator;
    UINT id;
  };
  std::vector<Shown> shown;
  for (int i = 0; i < ::GetMenuItemCount(menu); ++i) {
    wchar_t label[128] = {};
    ::GetMenuStringW(menu, i, label, 128, MF_BYPOSITION);
    const UINT state = ::GetMenuState(menu, i, MF_BYPOSITION);
    shown.push_back({label, (state & MF_GRAYED) != 0, (state & MF_SEPARATOR) != 0, ::GetMenuItemID(menu, i)});
  }
  ASSERT_EQ(shown.size(), kMenu.size());
  EXPECT_EQ(shown[0].label, L"● Online");
  EXPECT_TRUE(shown[0].grayed);
  EXPECT_TRUE(shown[1].separator);
  EXPECT_EQ(shown[2].label, L"Print && pay");  // shown as written, not as a mnemonic
  EXPECT_FALSE(shown[2].grayed);
  EXPECT_EQ(shown[3].label, L"პარამეტრები");
  EXPECT_TRUE(shown[4].separator);
  EXPECT_EQ(shown[5].label, L"Quit");

  ::PostMessageW(popup, WM_KEYDOWN, VK_ESCAPE, 0);
  for (int i = 0; i < 400 && ::IsWindowVisible(popup); ++i) ::Sleep(50);
  ASSERT_FALSE(::IsWindowVisible(popup));

  // The menu's choices, as it posts them: the disabled status line reports nothing.
  for (const std::size_t index : {0u, 3u, 5u}) ::PostMessageW(window_, WM_COMMAND, shown[index].id, 0);
  ASSERT_TRUE(reports_.WaitMenu(2));
  EXPECT_EQ(reports_.ids(), (std::vector<std::string>{"settings", "quit"}));

  // Ending the tray closes an open menu.
  Shell(WM_CONTEXTMENU);
  ASSERT_NE(FindOwnWindow(L"#32768", true), nullptr);
  tray.reset();
  EXPECT_EQ(::FindWindowW(kTrayClass, nullptr), nullptr);
}

}  // namespace
}  // namespace orbika::platform
