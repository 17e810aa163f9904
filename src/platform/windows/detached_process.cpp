#include "platform/detached_process.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

// Each program started here runs in a job object of its own, named after its process id, so that
// Kill finds it from the id alone and ends whatever the program started with it (the window's
// process). The job is not closed with this process: its members keep it alive.
namespace orbika::platform::detached {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win::Handle;

// Kill waits this long for the process to be gone, so that its file may be replaced.
constexpr DWORD kKillWaitMs = 10'000;
constexpr auto kExitPollInterval = 20ms;

std::wstring JobName(DWORD pid) { return L"Local\\orbika-detached-" + std::to_wstring(pid); }

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before a quote
// doubled.
std::wstring Quote(std::wstring_view arg) {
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

Result<std::int64_t> Start(const fs::path& program, std::span<const std::string> args) {
  const std::string op = "start " + PathText(program);
  const std::wstring& file = program.native();
  if (file.empty() || file.find(L'\0') != std::wstring::npos) return Error::New(op + ": bad program path");
  std::wstring command = Quote(file);
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return Error::New(op + ": argument holds a NUL byte");
    command += L" " + Quote(win::Wide(arg));
  }

  // No console, no inherited handles (so no standard streams at all), a process group of its own,
  // and out of a job this process may be in, so that closing that job does not end it. Suspended
  // until it is in its own job, so that nothing it starts escapes.
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION process{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  bool started = ::CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE,
                                  flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &startup, &process);
  // A job that allows no breakaway: the new one nests inside it.
  if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
    started = ::CreateProcessW(file.c_str(), command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                               &process);
  }
  if (!started) return win::FromWin32(op, ::GetLastError());
  const Handle handle(process.hProcess);
  const Handle thread(process.hThread);
  const Handle job(::CreateJobObjectW(nullptr, JobName(process.dwProcessId).c_str()));
  if (!job || !::AssignProcessToJobObject(job.get(), handle.get())) {
    const Error err = win::FromWin32(op + ": job object", ::GetLastError());
    ::TerminateProcess(handle.get(), 1);
    return err;
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    const Error err = win::FromWin32(op + ": resume", ::GetLastError());
    ::TerminateJobObject(job.get(), 1);
    return err;
  }
  return std::int64_t{process.dwProcessId};
}

bool IsRunning(std::int64_t id) {
  const Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool WaitForExit(const Context& ctx, std::int64_t id) {
  const Handle process(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id)));
  if (!process && ::GetLastError() != ERROR_ACCESS_DENIED) return true;  // no such process: it ended
  // Another user's process may not be waited on, only looked for.
  while (!process) {
    if (!IsRunning(id)) return true;
    if (ctx.WaitFor(kExitPollInterval)) return false;
  }
  return win::WaitHandle(ctx, "wait for process " + std::to_string(id), process.get()).ok();
}

void Kill(std::int64_t id) {
  const auto pid = static_cast<DWORD>(id);
  if (const Handle job(::OpenJobObjectW(JOB_OBJECT_TERMINATE, FALSE, JobName(pid).c_str())); job) {
    ::TerminateJobObject(job.get(), 1);
  }
  const Handle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  ::TerminateProcess(process.get(), 1);
  // Ending is not instant; the caller may next replace the program's file.
  ::WaitForSingleObject(process.get(), kKillWaitMs);
}

}  // namespace orbika::platform::detached
