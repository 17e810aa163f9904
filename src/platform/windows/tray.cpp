#include "platform/tray.h"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/icon_pixels.h"
#include "platform/windows/wide.h"

// The icon through Shell_NotifyIconW, owned by a hidden window on the tray's own thread. A hidden
// top-level window rather than a message-only one: only top-level windows hear the shell's
// "TaskbarCreated" broadcast, and only they can take the foreground that a popup menu needs.
namespace orbika::platform {
namespace {

constexpr const wchar_t* kClassName = L"OrbikaAgentTray";
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kApplyMessage = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kShellTimer = 1;
// The shell's window is looked for this often, to report it gone or back (onHost).
constexpr UINT kShellCheckMs = 2000;
// Menu item i has the command id kFirstCommand + i; 0 would mean "nothing chosen".
constexpr UINT kFirstCommand = 1;

bool ShellTrayExists() { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }

// A box filter over straight-alpha pixels, weighted by alpha so that transparent edges do not darken.
icon::Pixels Scale(const icon::Pixels& from, int side) {
  icon::Pixels to{.width = side, .height = side, .argb = std::string(static_cast<std::size_t>(side) * side * 4, '\0')};
  const auto at = [&](int x, int y, int channel) {
    return static_cast<unsigned char>(from.argb[(static_cast<std::size_t>(y) * from.width + x) * 4 + channel]);
  };
  for (int y = 0; y < side; ++y) {
    const int y0 = y * from.height / side, y1 = std::max(y0 + 1, (y + 1) * from.height / side);
    for (int x = 0; x < side; ++x) {
      const int x0 = x * from.width / side, x1 = std::max(x0 + 1, (x + 1) * from.width / side);
      std::uint64_t alpha = 0, sum[3] = {};
      for (int sy = y0; sy < y1; ++sy) {
        for (int sx = x0; sx < x1; ++sx) {
          const unsigned a = at(sx, sy, 0);
          alpha += a;
          for (int c = 0; c < 3; ++c) sum[c] += static_cast<std::uint64_t>(at(sx, sy, c + 1)) * a;
        }
      }
      char* out = &to.argb[(static_cast<std::size_t>(y) * side + x) * 4];
      const std::uint64_t count = static_cast<std::uint64_t>(x1 - x0) * (y1 - y0);
      out[0] = static_cast<char>(alpha / count);
      for (int c = 0; c < 3; ++c) out[c + 1] = static_cast<char>(alpha == 0 ? 0 : sum[c] / alpha);
    }
  }
  return to;
}

// A 32-bit icon of the small-icon size from straight ARGB pixels.
Result<HICON> MakeIcon(const icon::Pixels& decoded) {
  const int side = std::max(16, ::GetSystemMetrics(SM_CXSMICON));
  const icon::Pixels pixels = Scale(decoded, side);
  BITMAPV5HEADER header{.bV5Size = sizeof(BITMAPV5HEADER),
                        .bV5Width = side,
                        .bV5Height = -side,  // top-down rows, as decoded
                        .bV5Planes = 1,
                        .bV5BitCount = 32,
                        .bV5Compression = BI_BITFIELDS,
                        .bV5RedMask = 0x00FF0000,
                        .bV5GreenMask = 0x0000FF00,
                        .bV5BlueMask = 0x000000FF,
                        .bV5AlphaMask = 0xFF000000};
  void* bits = nullptr;
  HDC screen = ::GetDC(nullptr);
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr) return win::FromWin32("tray: create the icon's bitmap", ::GetLastError());
  auto* out = static_cast<unsigned char*>(bits);
  for (std::size_t i = 0; i < pixels.argb.size(); i += 4) {
    out[i + 0] = static_cast<unsigned char>(pixels.argb[i + 3]);  // blue
    out[i + 1] = static_cast<unsigned char>(pixels.argb[i + 2]);
    out[i + 2] = static_cast<unsigned char>(pixels.argb[i + 1]);
    out[i + 3] = static_cast<unsigned char>(pixels.argb[i + 0]);  // alpha
  }
  // The mask is unused with an alpha channel but must exist.
  HBITMAP mask = ::CreateBitmap(side, side, 1, 1, nullptr);
  ICONINFO info{.fIcon = TRUE, .hbmMask = mask, .hbmColor = color};
  HICON icon = mask == nullptr ? nullptr : ::CreateIconIndirect(&info);
  const DWORD error = ::GetLastError();
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  if (icon == nullptr) return win::FromWin32("tray: create the icon", error);
  return icon;
}

// Menu labels are shown as they are: a lone '&' would mark a mnemonic.
std::wstring MenuLabel(const std::string& label) {
  std::wstring out;
  for (const wchar_t c : win::Wide(label)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

// The shell keeps 127 UTF-16 units of a tooltip; a cut never splits a surrogate pair.
void CopyTip(const std::wstring& tip, wchar_t (&out)[128]) {
  std::size_t n = std::min<std::size_t>(tip.size(), 127);
  if (n < tip.size() && n > 0 && IS_HIGH_SURROGATE(tip[n - 1])) --n;
  tip.copy(out, n);
  out[n] = L'\0';
}

}  // namespace

struct Tray::Impl {
  explicit Impl(Options o) : options(std::move(o)), visible(options.visible) {}

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void Run(std::promise<Status>& started);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  // Brings the icon in line with `visible` and `tip`; on the tray's thread.
  void Apply();
  void ShowMenu(POINT at);
  void Post(UINT message) { ::PostMessageW(window, message, 0, 0); }

  const Options options;
  HICON icon = nullptr;
  HWND window = nullptr;    // set before Start returns, destroyed on the tray's thread
  UINT taskbarCreated = 0;  // the shell's broadcast when it (re)starts
  std::atomic<bool> hostAvailable = false;

  std::mutex mu;
  std::vector<TrayMenuItem> menu;  // guarded by mu
  std::wstring tip;                // guarded by mu
  bool visible;                    // guarded by mu

  // The tray's thread alone.
  bool added = false;
  std::vector<TrayMenuItem> shownMenu;  // the items of the last popup, which its commands index
  std::thread thread;
};

LRESULT CALLBACK Tray::Impl::Procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* impl = static_cast<Impl*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    impl->window = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl));
  }
  auto* impl = reinterpret_cast<Impl*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (impl == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
  return impl->Handle(message, wparam, lparam);
}

void Tray::Impl::Run(std::promise<Status>& started) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const WNDCLASSEXW windowClass{
      .cbSize = sizeof(WNDCLASSEXW), .lpfnWndProc = Procedure, .hInstance = instance, .lpszClassName = kClassName};
  if (::RegisterClassExW(&windowClass) == 0) {
    const DWORD error = ::GetLastError();
    started.set_value(error == ERROR_CLASS_ALREADY_EXISTS ? Error::New("tray: this process has a tray already")
                                                          : win::FromWin32("tray: register its window", error));
    return;
  }
  if (::CreateWindowExW(WS_EX_TOOLWINDOW, kClassName, win::Wide(options.title).c_str(), WS_POPUP, 0, 0, 0, 0, nullptr,
                        nullptr, instance, this) == nullptr) {
    started.set_value(win::FromWin32("tray: create its window", ::GetLastError()));
    ::UnregisterClassW(kClassName, instance);
    return;
  }
  taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  // A shell of lower integrity may still tell an elevated program that it restarted.
  ::ChangeWindowMessageFilterEx(window, taskbarCreated, MSGFLT_ALLOW, nullptr);
  hostAvailable = ShellTrayExists();
  Apply();
  ::SetTimer(window, kShellTimer, kShellCheckMs, nullptr);
  started.set_value(Ok());

  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  ::UnregisterClassW(kClassName, instance);
}

LRESULT Tray::Impl::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbarCreated && taskbarCreated != 0) {
    // A new shell knows none of the old one's icons.
    added = false;
    Apply();
    if (!hostAvailable.exchange(true) && options.onHost) options.onHost(true);
    return 0;
  }
  switch (message) {
    case kCallbackMessage:
      // NOTIFYICON_VERSION_4: the event in the low word, the pointer's position in wparam.
      switch (LOWORD(lparam)) {
        case NIN_SELECT:
        case NIN_KEYSELECT:
          if (options.onActivate) options.onActivate();
          break;
        case WM_CONTEXTMENU:
          ShowMenu({GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
          break;
      }
      return 0;
    case WM_COMMAND: {
      const std::size_t index = LOWORD(wparam) - kFirstCommand;
      if (HIWORD(wparam) != 0 || LOWORD(wparam) < kFirstCommand || index >= shownMenu.size()) return 0;
      const TrayMenuItem& item = shownMenu[index];
      if (item.enabled && !item.separator && options.onMenu) options.onMenu(item.id);
      return 0;
    }
    case kApplyMessage:
      Apply();
      return 0;
    case WM_TIMER: {
      const bool now = ShellTrayExists();
      if (now == hostAvailable.exchange(now)) return 0;
      if (now) {
        added = false;
        Apply();
      }
      if (options.onHost) options.onHost(now);
      return 0;
    }
    case WM_CLOSE:
      ::EndMenu();
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      ::KillTimer(window, kShellTimer);
      if (added) {
        NOTIFYICONDATAW data{.cbSize = sizeof(NOTIFYICONDATAW), .hWnd = window, .uID = kIconId};
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        added = false;
      }
      ::PostQuitMessage(0);
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void Tray::Impl::Apply() {
  NOTIFYICONDATAW data{.cbSize = sizeof(NOTIFYICONDATAW),
                       .hWnd = window,
                       .uID = kIconId,
                       .uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP,
                       .uCallbackMessage = kCallbackMessage,
                       .hIcon = icon};
  bool show = false;
  {
    std::lock_guard lock(mu);
    show = visible;
    CopyTip(tip, data.szTip);
  }
  if (!show) {
    if (added) ::Shell_NotifyIconW(NIM_DELETE, &data);
    added = false;
    return;
  }
  if (added) {
    ::Shell_NotifyIconW(NIM_MODIFY, &data);
    return;
  }
  // Without a shell this fails; the icon goes up when the shell announces itself.
  added = ::Shell_NotifyIconW(NIM_ADD, &data) || ::Shell_NotifyIconW(NIM_MODIFY, &data);
  if (added) {
    data.uVersion = NOTIFYICON_VERSION_4;
    ::Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
}

void Tray::Impl::ShowMenu(POINT at) {
  {
    std::lock_guard lock(mu);
    shownMenu = menu;
  }
  if (shownMenu.empty()) return;
  HMENU popup = ::CreatePopupMenu();
  if (popup == nullptr) return;
  for (std::size_t i = 0; i < shownMenu.size(); ++i) {
    const TrayMenuItem& item = shownMenu[i];
    if (item.separator) {
      ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
    } else {
      ::AppendMenuW(popup, MF_STRING | (item.enabled ? 0 : MF_GRAYED), kFirstCommand + i,
                    MenuLabel(item.label).c_str());
    }
  }
  // Without the foreground the menu would not close when the user clicks elsewhere; the empty
  // message afterwards lets a second click on the icon open it again.
  ::SetForegroundWindow(window);
  const UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  ::TrackPopupMenuEx(popup, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
  ::PostMessageW(window, WM_NULL, 0, 0);
  ::DestroyMenu(popup);
}

Result<std::unique_ptr<Tray>> Tray::Start(Options options) {
  auto pixels = icon::DecodePNG(options.iconPNG);
  if (!pixels) return pixels.error();
  auto impl = std::make_unique<Impl>(std::move(options));
  auto icon = MakeIcon(*pixels);
  if (!icon) return icon.error();
  impl->icon = *icon;
  impl->tip = win::Wide(impl->options.title);
  std::promise<Status> started;
  auto result = started.get_future();
  impl->thread = std::thread([&impl = *impl, started = std::move(started)]() mutable { impl.Run(started); });
  if (Status status = result.get(); !status) {
    impl->thread.join();
    ::DestroyIcon(impl->icon);
    return status.error();
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  impl_->Post(WM_CLOSE);
  impl_->thread.join();
  ::DestroyIcon(impl_->icon);
}

void Tray::SetMenu(std::vector<TrayMenuItem> items) {
  // Read when the menu opens.
  std::lock_guard lock(impl_->mu);
  impl_->menu = std::move(items);
}

void Tray::SetTooltip(std::string title, std::string text) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->tip = win::Wide(text.empty() ? title : title.empty() ? text : title + "\n" + text);
  }
  impl_->Post(kApplyMessage);
}

void Tray::SetVisible(bool visible) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->visible = visible;
  }
  impl_->Post(kApplyMessage);
}

bool Tray::HostAvailable() const { return impl_->hostAvailable; }

}  // namespace orbika::platform
