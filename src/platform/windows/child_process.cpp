/*
 * Runs a child program with its output captured, and makes sure it can be ended together with its
 * descendants. Start builds two pipes and a job object, creates the process suspended, puts it in
 * the job and lets it run. Wait then serves both pipes, the process handle and the context from a
 * single loop, so a child that fills one pipe never blocks while the other is being read. A pid_
 * of 0 or more means the process and job handles are still owned; reaping sets it to -1, and
 * closed handles are -1 too, which makes repeated cleanup harmless.
 */
#include "platform/child_process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/path.h"
#include "platform/random.h"
#include "platform/windows/wide.h"

namespace orbika::platform {
namespace {

using SteadyClock = Context::SteadyClock;

HANDLE H(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t Int(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// Sets the field to -1 before closing, so a second call on it does nothing.
void CloseH(std::intptr_t& handle) {
  if (handle != -1) ::CloseHandle(H(std::exchange(handle, -1)));
}

// Owns a handle for the length of a scope.
class ScopedHandle {
 public:
  // CreateFileW and CreateNamedPipeW report failure as INVALID_HANDLE_VALUE, other calls as null;
  // folding both into null lets callers test for one value.
  explicit ScopedHandle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset(HANDLE h) {
    if (h_ != nullptr) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// One argument as the C runtime's parser reads it back: quoted when it needs to be, with the
// backslashes before a quote doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  // An empty argument must still be quoted, or it would vanish from the child's argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote. One backslash and a quote become three
    // backslashes and the quote, which the parser reads as one of each; a backslash before a
    // letter stays single.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows these, so they are doubled: a quoted argument ending in one
  // backslash ends in two, and the quote still closes it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// A pipe whose read end takes overlapped reads, which anonymous pipes cannot; the write end is
// inheritable, for the child.
Status MakePipe(const std::string& op, ScopedHandle& read, ScopedHandle& write) {
  // A named pipe needs a name no other pipe has, so it is made from random bytes, two hex digits
  // each: 0xAF gives af.
  auto nonce = RandomBytes(16);
  if (!nonce) return Error::Wrap(op, nonce.error());
  std::wstring name = L"\\\\.\\pipe\\orbika-child-";
  for (const unsigned char c : *nonce) {
    name += L"0123456789abcdef"[c >> 4];
    name += L"0123456789abcdef"[c & 15];
  }
  // A single instance that must be the first of its name: creation fails if the name exists
  // already, instead of joining another's pipe.
  ScopedHandle server(
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                         PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (server.get() == nullptr) return win::FromWin32(op, ::GetLastError());
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  // Opened without the overlapped flag, since the child expects its standard output to take
  // ordinary blocking writes.
  ScopedHandle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (client.get() == nullptr) return win::FromWin32(op, ::GetLastError());
  read.reset(server.release());
  write.reset(client.release());
  return Ok();
}

// Reads one output pipe with overlapped reads, keeping at most `limit` bytes.
struct Reader {
  // A reference to the ChildProcess field, so closing the pipe here also marks it closed there and
  // CloseOutputs won't close it again.
  std::intptr_t& pipe;
  std::string& into;
  std::size_t limit;
  // The system writes into overlapped and buffer while a read is pending, so a Reader must stay in
  // place and be drained before it goes out of scope.
  OVERLAPPED overlapped{};
  char buffer[65536];
  bool pending = false;

  void Keep(DWORD n) {
    // Bytes over the limit are read but dropped, so the child is not stalled by a full pipe. With
    // a limit of 10 and 8 bytes held, a read of 5 adds 2.
    const std::size_t room = limit > into.size() ? limit - into.size() : 0;
    into.append(buffer, std::min<std::size_t>(room, n));
  }

  // Starts reads until one stays pending; closes the pipe at its end (or an error no read mends).
  void Pump() {
    while (pipe != -1 && !pending) {
      DWORD n = 0;
      if (::ReadFile(H(pipe), buffer, sizeof buffer, &n, &overlapped)) {
        Keep(n);
        continue;
      }
      if (::GetLastError() == ERROR_IO_PENDING) {
        pending = true;
        return;
      }
      CloseH(pipe);
    }
  }

  // Takes a finished read; with `wait`, waits for the pending one first.
  void Finish(bool wait) {
    if (!pending) return;
    DWORD n = 0;
    if (::GetOverlappedResult(H(pipe), &overlapped, &n, wait ? TRUE : FALSE)) {
      pending = false;
      Keep(n);
      return;
    }
    // Still running: the read stays pending and its buffer must not be touched.
    if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
    pending = false;
    CloseH(pipe);
  }

  // Takes what is there without waiting for more, then cancels the read left pending.
  void Drain() {
    for (;;) {
      // Pending after this means the pipe is empty for now. Otherwise Pump starts the next read,
      // and the loop repeats if that one finishes at once.
      Finish(false);
      if (pending || pipe == -1) break;
      Pump();
      if (pending) Finish(false);
      if (pending || pipe == -1) break;
    }
    if (pending) {
      ::CancelIoEx(H(pipe), &overlapped);
      // Cancelling only asks; waiting makes sure the system has let go of the buffer. Data that
      // arrived before the cancel took effect is still kept.
      Finish(true);
    }
  }
};

}  // namespace

orbika::Result<ChildProcess> ChildProcess::Start(const ProcessSpec& spec) {
  const std::string op = "start " + PathText(spec.program);
  const std::wstring program = spec.program.wstring();
  if (program.empty() || program.find(L'\0') != std::wstring::npos) return Error::New(op + ": bad program path");
  std::wstring line;
  AppendQuoted(line, program);
  for (const std::string& arg : spec.args) {
    if (arg.find('\0') != std::string::npos) return Error::New(op + ": argument holds a NUL byte");
    AppendQuoted(line, win::Wide(arg));
  }

  ScopedHandle outRead, outWrite, errRead, errWrite;
  if (auto made = MakePipe(op, outRead, outWrite); !made) return made.error();
  if (auto made = MakePipe(op, errRead, errWrite); !made) return made.error();
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .bInheritHandle = TRUE};
  ScopedHandle input(
      ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (input.get() == nullptr) return win::FromWin32(op, ::GetLastError());

  // Killing the job kills the program with every process it started.
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job.get() == nullptr) return win::FromWin32(op, ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return win::FromWin32(op, ::GetLastError());
  }

  // Only the three standard handles are inherited, whatever else this process holds inheritable.
  HANDLE inherited[] = {input.get(), outWrite.get(), errWrite.get()};
  // The first call fails by design and only reports the bytes needed.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attributeBytes(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return win::FromWin32(op, ::GetLastError());
  // Declared after attributeBytes, so it is destroyed first, while the list's memory still exists.
  struct Deleter {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~Deleter() { ::DeleteProcThreadAttributeList(list); }
  } deleter{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                   nullptr, nullptr)) {
    return win::FromWin32(op, ::GetLastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = outWrite.get();
  startup.StartupInfo.hStdError = errWrite.get();
  startup.lpAttributeList = attributes;

  // Suspended until it is in the job, so that nothing it starts escapes it.
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup.StartupInfo, &started)) {
    // Taken at once, before another call can overwrite the last error.
    const DWORD code = ::GetLastError();
    // A file that is no program reads as on Linux.
    if (code == ERROR_BAD_EXE_FORMAT || code == ERROR_ACCESS_DENIED || code == ERROR_DIRECTORY) {
      return Error::FromErrorCode(op, std::make_error_code(std::errc::permission_denied));
    }
    return win::FromWin32(op, code);
  }
  ScopedHandle process(started.hProcess);
  ScopedHandle thread(started.hThread);
  if (!::AssignProcessToJobObject(job.get(), process.get())) {
    const Error err = win::FromWin32(op, ::GetLastError());
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), INFINITE);
    return err;
  }
  ::ResumeThread(thread.get());

  // The child now has its own copies of the write ends. Ours close on return; if they stayed open,
  // the pipes would never report their end.
  ChildProcess child(started.dwProcessId, Int(outRead.release()), Int(errRead.release()), spec.outputLimit);
  child.process_ = Int(process.release());
  child.job_ = Int(job.release());
  return child;
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes a
// handle.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      outputLimit_(other.outputLimit_),
      process_(std::exchange(other.process_, -1)),
      job_(std::exchange(other.job_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held until now is killed and its pipes closed before the fields are overwritten,
    // or its handles would leak.
    KillAndReap();
    CloseOutputs();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    outputLimit_ = other.outputLimit_;
    process_ = std::exchange(other.process_, -1);
    job_ = std::exchange(other.job_, -1);
  }
  return *this;
}

// A child that was never waited for is killed here, so the object must live as long as the program
// should run.
ChildProcess::~ChildProcess() {
  KillAndReap();
  CloseOutputs();
}

void ChildProcess::KillAndReap() {
  if (pid_ < 0) return;
  pid_ = -1;
  ::TerminateJobObject(H(job_), 1);
  ::WaitForSingleObject(H(process_), INFINITE);
  CloseH(job_);  // kills, through its limit, whatever the terminate missed
  CloseH(process_);
}

void ChildProcess::CloseOutputs() {
  CloseH(out_);
  CloseH(err_);
}

// Collects output until the process exits or the context ends, then reaps it, so it works once per
// child. It ends with the process and not with the pipes, as a grandchild may hold those open much
// longer.
orbika::Result<ProcessOutcome> ChildProcess::Wait(const Context& ctx) {
  if (pid_ < 0) return Error::New("wait: process already reaped");
  const std::string op = "wait " + std::to_string(pid_);
  ProcessOutcome outcome;

  // Manual-reset events stay signalled after the wait that saw them, so a wake-up is not lost
  // before it is acted on.
  ScopedHandle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle outReady(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle errReady(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (wake.get() == nullptr || outReady.get() == nullptr || errReady.get() == nullptr) {
    const Error err = win::FromWin32(op, ::GetLastError());
    KillAndReap();
    CloseOutputs();
    return err;
  }
  // Declared after wake, so it is destroyed before the event whose handle the callback uses.
  const auto registration = ctx.OnCancel([h = wake.get()] { ::SetEvent(h); });
  Reader out{.pipe = out_, .into = outcome.out, .limit = outputLimit_};
  Reader err{.pipe = err_, .into = outcome.err, .limit = outputLimit_};
  out.overlapped.hEvent = outReady.get();
  err.overlapped.hEvent = errReady.get();

  bool exited = false;
  while (!exited) {
    if (auto ended = ctx.Err()) {
      outcome.interrupted = *ended;
      break;
    }
    out.Pump();
    err.Pump();
    // Only pipes with a read pending are waited on: with just stdout pending, n is 3. Once both
    // are closed the process and the context remain.
    HANDLE handles[4] = {wake.get(), H(process_)};
    DWORD n = 2;
    if (out.pending) handles[n++] = outReady.get();
    if (err.pending) handles[n++] = errReady.get();
    DWORD timeout = INFINITE;
    if (const auto deadline = ctx.Deadline()) {
      // Rounded up, as 0.4 ms left would otherwise become a timeout of 0 and the loop would spin
      // until the deadline. The clamp turns a passed deadline into 0 and keeps a distant one below
      // INFINITE.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      timeout = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
    }
    const DWORD woke = ::WaitForMultipleObjects(n, handles, FALSE, timeout);
    if (woke == WAIT_FAILED) {
      const Error failed = win::FromWin32(op, ::GetLastError());
      // The pending reads must be finished before this return destroys their buffers.
      out.Drain();
      err.Drain();
      KillAndReap();
      CloseOutputs();
      return failed;
    }
    out.Finish(false);
    err.Finish(false);
    exited = ::WaitForSingleObject(H(process_), 0) == WAIT_OBJECT_0;
  }

  // Asked again, since the process may have exited between the last check in the loop and the
  // context's end.
  const bool endedByItself = ::WaitForSingleObject(H(process_), 0) == WAIT_OBJECT_0;
  if (!endedByItself) {
    ::TerminateJobObject(H(job_), 1);
    ::WaitForSingleObject(H(process_), INFINITE);
  }
  pid_ = -1;
  DWORD code = 0;
  // A program that ended by itself just as the context ended keeps its own result.
  if (endedByItself && ::GetExitCodeProcess(H(process_), &code)) {
    outcome.exitCode = static_cast<int>(code);
    outcome.interrupted.reset();
    // What it started goes on living, as it would have without the job.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
    ::SetInformationJobObject(H(job_), JobObjectExtendedLimitInformation, &none, sizeof none);
  }
  // What it wrote before it ended is in the pipes already; anything a left-over grandchild writes
  // later is not waited for.
  out.Drain();
  err.Drain();
  // After a normal exit the kill limit is lifted by now, so this spares what the program started;
  // after an interruption it still applies.
  CloseH(job_);
  CloseH(process_);
  CloseOutputs();
  return outcome;
}

}  // namespace orbika::platform
