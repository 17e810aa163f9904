#include "../child_process.h"

#include <windows.h>

#include <chrono>
#include <thread>

#include "base/path.h"

namespace orbika::testing {
namespace {

HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Int(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before a
// quote doubled.
std::wstring Quote(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

const char* HelperPath() { return ORBIKA_PLATFORM_HELPER; }

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv) {
  std::wstring command;
  for (const auto& arg : argv) command += (command.empty() ? L"" : L" ") + Quote(PathFromText(arg).wstring());
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  HANDLE inRead, inWrite, outRead, outWrite;
  if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) return nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) {
    ::CloseHandle(inRead);
    ::CloseHandle(inWrite);
    return nullptr;
  }
  // Only the child's ends are inherited.
  ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW), .dwFlags = STARTF_USESTDHANDLES};
  startup.hStdInput = inRead;
  startup.hStdOutput = outWrite;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const bool started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  ::CloseHandle(inRead);
  ::CloseHandle(outWrite);
  if (!started) {
    ::CloseHandle(inWrite);
    ::CloseHandle(outRead);
    return nullptr;
  }
  ::CloseHandle(process.hThread);
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(static_cast<pid_t>(process.dwProcessId), Int(process.hProcess), Int(inWrite), Int(outRead)));
}

ChildProcess::~ChildProcess() {
  CloseInput();
  ::CloseHandle(H(output_));
  if (!reaped_) {
    Kill();
    Wait();
  }
  ::CloseHandle(H(process_));
}

std::string ChildProcess::ReadLine() {
  // Anonymous pipes cannot be waited on; looking every millisecond suits a test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::string line;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(H(output_), nullptr, 0, nullptr, &available, nullptr)) return line;  // it ended
    if (available == 0) {
      if (std::chrono::steady_clock::now() > giveUp) return line;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    char c;
    DWORD got = 0;
    if (!::ReadFile(H(output_), &c, 1, &got, nullptr) || got == 0 || c == '\n') return line;
    if (c != '\r') line += c;
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string bytes = line + "\n";
  DWORD written = 0;
  ::WriteFile(H(input_), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

void ChildProcess::CloseInput() {
  if (input_ != -1) ::CloseHandle(H(input_));
  input_ = -1;
}

void ChildProcess::Kill() { ::TerminateProcess(H(process_), static_cast<UINT>(kKilled)); }

int ChildProcess::Wait() {
  ::WaitForSingleObject(H(process_), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(H(process_), &code);
  reaped_ = true;
  return static_cast<int>(code);
}

}  // namespace orbika::testing
