/*
 * Runs a helper program on Windows with its standard input and output on pipes that the test
 * holds. Start creates the pipes and the process, the line functions talk over them, and Wait
 * collects the exit code. The destructor closes the input and kills a child that nobody waited
 * for, so no helper outlives its object. WaitUntilAsleep polls the system's thread states to learn
 * when the child has blocked.
 */
#include "../child_process.h"

#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/path.h"

namespace orbika::testing {
namespace {

// The object keeps its handles as integers, so each system call converts them back here; -1 marks
// an input already closed.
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
    // Backslashes count double only before a quote, plus one to escape it: one backslash and a
    // quote become three backslashes and the quote, while the one in back\slash stays single.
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
  // Quote returns at least the two quotes, so an empty argument keeps its place and command is
  // empty only before the first.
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
  // The command line names the program, and CreateProcessW may write into it, hence the mutable
  // buffer. The child's pipe ends are closed here right after, started or not: a write end left
  // open in this process would keep ReadLine from ever seeing the child's end.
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
  // A child waiting for input gets its end first. Termination is asynchronous, so Wait follows
  // Kill, and the process handle both need is closed last.
  CloseInput();
  ::CloseHandle(H(output_));
  if (!reaped_) {
    Kill();
    Wait();
  }
  ::CloseHandle(H(process_));
}

// Returns the line without its ending, or whatever had arrived when the child ended or a minute
// passed. An empty string can therefore mean a blank line, the end or the time limit.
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
    // Read byte by byte, so what follows the newline stays in the pipe for the next call.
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
  // A second call does nothing, which the destructor relies on after a test has closed the input
  // itself.
  if (input_ != -1) ::CloseHandle(H(input_));
  input_ = -1;
}

namespace {

// The system's list of processes and their threads, as NtQuerySystemInformation reports it; only the
// fields read here, at their offsets on x64.
constexpr ULONG kSystemProcessInformation = 5;
// Thread t's state lies at 0x100 + t * 0x50 + 0x44 from the start of its process entry, so at
// 0x194 for t = 1.
constexpr std::size_t kProcessThreads = 0x100, kProcessId = 0x50, kThreadSize = 0x50, kThreadState = 0x44;
constexpr ULONG kThreadInitialized = 0, kThreadWaiting = 5;

enum class Sleep { kAsleep, kAwake, kUnknown };

Sleep SleepOf(DWORD pid) {
  using Query = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  // A list that does not fit into this 1 MiB makes the query fail, and the answer is then
  // kUnknown.
  std::vector<unsigned char> buffer(1 << 20);
  ULONG size = 0;
  if (query == nullptr ||
      query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &size) != 0) {
    return Sleep::kUnknown;
  }
  for (std::size_t at = 0;;) {
    const unsigned char* entry = buffer.data() + at;
    ULONG next = 0, threads = 0;
    std::uintptr_t id = 0;
    std::memcpy(&next, entry, sizeof next);
    std::memcpy(&threads, entry + 4, sizeof threads);
    std::memcpy(&id, entry + kProcessId, sizeof id);
    if (id == pid) {
      bool reported = false;
      for (ULONG t = 0; t < threads; ++t) {
        ULONG state = 0;
        std::memcpy(&state, entry + kProcessThreads + t * kThreadSize + kThreadState, sizeof state);
        // One thread in another state settles it. States 5 and 5 give kAsleep, 5 and 2 give
        // kAwake, and 0 and 0 give kUnknown because no thread reported waiting.
        if (state != kThreadWaiting && state != kThreadInitialized) return Sleep::kAwake;
        reported = reported || state == kThreadWaiting;
      }
      // Wine leaves every thread's state at 0.
      return reported ? Sleep::kAsleep : Sleep::kUnknown;
    }
    if (next == 0) return Sleep::kAsleep;  // it ended
    // Each entry starts with the distance to the next one, not with an absolute position.
    at += next;
  }
}

}  // namespace

void ChildProcess::WaitUntilAsleep() {
  // With a pause of 1 ms per try, a child that stays awake holds the caller for at least a minute,
  // then the function returns anyway.
  for (int tries = 0; tries < 60'000; ++tries) {
    switch (SleepOf(static_cast<DWORD>(pid_))) {
      case Sleep::kAsleep:
        return;
      case Sleep::kUnknown:
        // No thread states to go by: a pause long enough for a launch to reach its wait, which the
        // tests need for the order they set up, never for their outcome.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return;
      case Sleep::kAwake:
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// The code given here becomes the exit code, so Wait returns kKilled for a child ended this way.
void ChildProcess::Kill() { ::TerminateProcess(H(process_), static_cast<UINT>(kKilled)); }

// Waits without limit, so a child that runs until its input closes needs CloseInput or Kill first.
int ChildProcess::Wait() {
  ::WaitForSingleObject(H(process_), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(H(process_), &code);
  reaped_ = true;
  return static_cast<int>(code);
}

}  // namespace orbika::testing
