// The Windows build's child process for the platform tests: the subset of the Linux helper's modes
// whose concerns Windows has so far.
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../helper_modes.h"

namespace {

using namespace orbika::testing::helper;

// The arguments after the first `skip` in UTF-8: argv holds them in the ANSI code page.
std::vector<std::string> Utf8Args(int skip) {
  int argc = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = skip; wide != nullptr && i < argc; ++i) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
    arg.pop_back();  // the terminating NUL
    args.push_back(std::move(arg));
  }
  ::LocalFree(wide);
  return args;
}

}  // namespace

void WriteText(const std::wstring& path, std::string_view text) {
  if (FILE* f = ::_wfopen(path.c_str(), L"wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// A program started detached into DIR: it notes its arguments after DIR (one a line), whether it has
// a console and standard streams, and the id of a child of its own, then says "done" and sleeps.
int Detached(const std::wstring& dir, const std::vector<std::string>& args) {
  std::string lines;
  for (const auto& arg : args) lines += arg + "\n";
  WriteText(dir + L"\\args", lines);
  const bool streams = ::GetStdHandle(STD_INPUT_HANDLE) != nullptr || ::GetStdHandle(STD_OUTPUT_HANDLE) != nullptr ||
                       ::GetStdHandle(STD_ERROR_HANDLE) != nullptr;
  WriteText(dir + L"\\streams", std::string(::GetConsoleWindow() != nullptr ? "console" : "no console") +
                                    (streams ? ", streams" : ", no streams"));
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" sleep";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) return 3;
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  WriteText(dir + L"\\child", std::to_string(child.dwProcessId));
  WriteText(dir + L"\\done", "done");
  ::Sleep(INFINITE);
  return 0;
}

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lock" && argc > 2) return Lock(argv[2]);
  if (mode == "claim" && argc > 2) return Claim(argv[2], Utf8Args(3));
  if (mode == "detached" && argc > 2) {
    const auto args = Utf8Args(2);
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, args.front().c_str(), -1, nullptr, 0);
    std::wstring dir(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, args.front().c_str(), -1, dir.data(), n);
    dir.pop_back();  // the terminating NUL
    return Detached(dir, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (mode == "sleep") ::Sleep(INFINITE);
  if (mode == "idle") return Idle();
  if (mode == "talk" && argc > 4) {  // OUT ERR CODE
    std::fputs(argv[2], stdout);
    std::fputs(argv[3], stderr);
    return std::atoi(argv[4]);
  }
  if (mode == "args" && argc > 2) {  // FILE ARG...: each argument after FILE, NUL-terminated
    std::ofstream file(argv[2], std::ios::binary);
    for (int i = 3; i < argc; ++i) file << argv[i] << '\0';
    return 0;
  }
  if (mode == "hang") {
    Say("hanging");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::fprintf(
      stderr,
      "usage: platform_test_helper lock DIR | claim NAME [ARG...] | detached ... | sleep | idle | talk OUT ERR "
      "CODE | args FILE ARG... | hang\n");
  return 2;
}
