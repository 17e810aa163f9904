// A stand-in for msedge.exe in the window's tests: appends its command line to the file that
// ORBIKA_EDGE_STUB_LOG names, then shows a window until it is closed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The exit code tells how far it got: 2 without a log variable, 3 without a window, 0 once the
// window was closed.
int main() {
  const wchar_t* log = ::_wgetenv(L"ORBIKA_EDGE_STUB_LOG");
  if (log == nullptr) return 2;
  const std::wstring line = std::wstring(::GetCommandLineW()) + L"\n";
  // Four bytes per UTF-16 unit always suffice, as UTF-8 needs at most three; ten units get 40
  // bytes, and the resize then cuts to the length written.
  std::string utf8(static_cast<std::size_t>(line.size()) * 4, '\0');
  utf8.resize(
      static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                                     utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr)));
  // Appending keeps the lines of earlier launches. The file is closed before the window exists, so
  // whoever sees the window can already read the line.
  if (FILE* file = ::_wfopen(log, L"ab")) {
    std::fwrite(utf8.data(), 1, utf8.size(), file);
    std::fclose(file);
  }

  // Closing the window destroys it by default handling; the quit message posted then makes
  // GetMessageW return 0 and ends the loop.
  const WNDCLASSW windowClass{.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
                                if (message == WM_DESTROY) ::PostQuitMessage(0);
                                return ::DefWindowProcW(window, message, wparam, lparam);
                              },
                              .hInstance = ::GetModuleHandleW(nullptr),
                              .lpszClassName = L"OrbikaEdgeStub"};
  ::RegisterClassW(&windowClass);
  HWND window = ::CreateWindowExW(0, L"OrbikaEdgeStub", L"Edge stub", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                  nullptr, nullptr, windowClass.hInstance, nullptr);
  if (window == nullptr) return 3;
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) ::DispatchMessageW(&message);
  return 0;
}
