#include "platform/window.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/wide.h"

namespace orbika::platform::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// How long Edge may take to close its windows before its processes are ended.
constexpr auto kQuitLimit = 2s;
constexpr const wchar_t* kAppPathsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  ~Handle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// One Edge started in app mode, with whatever it starts, in a job object that ends them all when
// the job's last handle closes: the agent's end takes the window with it.
struct Edge {
  Handle job;
  Handle process;
  DWORD pid = 0;
  std::string address;
  // Set once Hide or another address retired it: its end is then no user's closing.
  std::optional<SteadyClock::time_point> killAt;
};

std::optional<fs::path> AppPath(HKEY root) {
  wchar_t value[MAX_PATH * 2] = {};
  DWORD bytes = sizeof value;
  // RRF_RT_REG_SZ takes a REG_EXPAND_SZ value too, expanded.
  if (::RegGetValueW(root, kAppPathsKey, nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring_view path = value;
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  if (path.empty()) return std::nullopt;
  return fs::path(path);
}

// Edge as Windows registers it (the user's App Paths key first), else in its usual folders.
std::optional<fs::path> FindEdge() {
  std::vector<fs::path> candidates;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto path = AppPath(root)) candidates.push_back(*path);
  }
  for (const wchar_t* base : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const std::wstring dir = win::Env(base);
    if (!dir.empty()) candidates.push_back(fs::path(dir) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe");
  }
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (candidate.is_absolute() && fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// One argument as CommandLineToArgvW reads it back.
std::wstring Quote(std::wstring_view arg) {
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

bool IsWebAddress(std::string_view address) {
  const bool web = address.starts_with("http://") || address.starts_with("https://");
  return web && std::none_of(address.begin(), address.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

Result<std::unique_ptr<Edge>> StartEdge(const fs::path& program, const fs::path& profile, std::string_view address) {
  constexpr auto op = "window: start Edge";
  auto edge = std::make_unique<Edge>();
  edge->job = Handle(::CreateJobObjectW(nullptr, nullptr));
  if (edge->job.get() == nullptr) return win::FromWin32(op, ::GetLastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(edge->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return win::FromWin32(op, ::GetLastError());
  }
  std::wstring command = Quote(program.wstring()) + L" " + Quote(L"--app=" + win::Wide(address)) + L" " +
                         Quote(L"--user-data-dir=" + profile.wstring()) + L" --no-first-run";
  STARTUPINFOW startup{.cb = sizeof(STARTUPINFOW)};
  PROCESS_INFORMATION process{};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
    return win::FromWin32(op, ::GetLastError());
  }
  edge->process = Handle(process.hProcess);
  Handle thread(process.hThread);
  edge->pid = process.dwProcessId;
  if (!::AssignProcessToJobObject(edge->job.get(), process.hProcess)) {
    const DWORD error = ::GetLastError();
    ::TerminateProcess(process.hProcess, 1);
    return win::FromWin32(op, error);
  }
  ::AllowSetForegroundWindow(process.dwProcessId);
  ::ResumeThread(thread.get());
  edge->address = std::string(address);
  return edge;
}

// The processes of a job.
std::set<DWORD> Members(HANDLE job) {
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[255];
  } ids{};
  ids.list.NumberOfAssignedProcesses = 256;
  std::set<DWORD> out;
  if (!::QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return out;
  for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i)
    out.insert(static_cast<DWORD>(ids.list.ProcessIdList[i]));
  return out;
}

// Calls `each` with every visible top-level window of the job's processes.
template <class Each>
void ForWindows(HANDLE job, Each each) {
  struct Search {
    std::set<DWORD> pids;
    Each* each;
  } search{Members(job), &each};
  ::EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (s->pids.count(pid) != 0 && ::IsWindowVisible(window)) (*s->each)(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
}

void CloseWindows(const Edge& edge) {
  ForWindows(edge.job.get(), [](HWND window) { ::PostMessageW(window, WM_CLOSE, 0, 0); });
}

void Raise(const Edge& edge) {
  ForWindows(edge.job.get(), [](HWND window) {
    if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
    ::SetForegroundWindow(window);
  });
}

bool Ended(const Edge& edge) { return ::WaitForSingleObject(edge.process.get(), 0) == WAIT_OBJECT_0; }

int ExitCode(const Edge& edge) {
  DWORD code = 0;
  ::GetExitCodeProcess(edge.process.get(), &code);
  return static_cast<int>(code);
}

}  // namespace

struct Host::State {
  explicit State(Options o) : options(std::move(o)) {}

  // The service thread: notices Edge's end and ends a retired Edge that outstays kQuitLimit.
  void Serve();
  // Moves the current Edge out to end; under mu.
  void Retire(SteadyClock::time_point killAt);
  void Wake() { ::SetEvent(wake.get()); }

  const Options options;
  Handle wake;  // an auto-reset event: the service thread looks at the state again
  mutable std::mutex mu;
  std::unique_ptr<Edge> current;              // guarded by mu
  std::vector<std::unique_ptr<Edge>> ending;  // guarded by mu
  bool stopping = false;                      // guarded by mu
  std::thread thread;
};

void Host::State::Retire(SteadyClock::time_point killAt) {
  current->killAt = killAt;
  CloseWindows(*current);
  ending.push_back(std::move(current));
  Wake();
}

void Host::State::Serve() {
  for (;;) {
    std::vector<HANDLE> handles{wake.get()};
    DWORD timeout = INFINITE;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      const auto now = SteadyClock::now();
      for (const auto& edge : ending) {
        handles.push_back(edge->process.get());
        if (edge->killAt == SteadyClock::time_point::max()) continue;  // ended already, going
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*edge->killAt - now).count();
        timeout = std::min(timeout, static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1)));
      }
      if (current) handles.push_back(current->process.get());
    }
    ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);

    std::vector<std::unique_ptr<Edge>> ended;
    bool closedByUser = false;
    {
      std::lock_guard lock(mu);
      const auto now = SteadyClock::now();
      for (auto& edge : ending) {
        if (!Ended(*edge) && now >= *edge->killAt) {
          ::TerminateJobObject(edge->job.get(), 0);
          edge->killAt = SteadyClock::time_point::max();
        }
      }
      for (auto it = ending.begin(); it != ending.end();) {
        if (Ended(**it)) {
          ended.push_back(std::move(*it));
          it = ending.erase(it);
        } else {
          ++it;
        }
      }
      if (current && Ended(*current)) {
        closedByUser = true;
        ended.push_back(std::move(current));
      }
    }
    for (const auto& edge : ended) {
      const int code = ExitCode(*edge);
      options.logger.Printf("window: Edge {} ended with code {}", edge->pid, code);
      // What is left of the window's processes goes with the job.
      ::TerminateJobObject(edge->job.get(), 0);
      if (options.onChildExit) options.onChildExit(code);
    }
    if (closedByUser && options.onClosed) options.onClosed();
  }
}

Result<std::unique_ptr<Host>> Host::Create(Options options) {
  if (options.localDir.empty()) return Error::New("window: no local directory for Edge's profile");
  auto state = std::make_unique<State>(std::move(options));
  state->wake = Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (state->wake.get() == nullptr) return win::FromWin32("window: create an event", ::GetLastError());
  state->thread = std::thread([s = state.get()] { s->Serve(); });
  return std::unique_ptr<Host>(new Host(std::move(state)));
}

Host::Host(std::unique_ptr<State> state) : state_(std::move(state)) {}

Host::~Host() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    if (s.current) s.Retire(SteadyClock::now() + kQuitLimit);
  }
  s.Wake();
  s.thread.join();
  // The service thread is gone: what is left ends here, given kQuitLimit to close.
  std::vector<HANDLE> processes;
  for (const auto& edge : s.ending) processes.push_back(edge->process.get());
  if (!processes.empty()) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kQuitLimit).count();
    ::WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), TRUE, static_cast<DWORD>(limit));
  }
  for (const auto& edge : s.ending) {
    ::TerminateJobObject(edge->job.get(), 0);
    ::WaitForSingleObject(edge->process.get(), INFINITE);
    if (s.options.onChildExit) s.options.onChildExit(ExitCode(*edge));
  }
}

Status Host::Show(std::string_view address) {
  if (!IsWebAddress(address)) return Error::New("window: not an http address");
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // An Edge closed a moment ago that the service thread has yet to see is as good as gone.
  if (s.current && (s.current->address != address || Ended(*s.current))) s.Retire(SteadyClock::now());
  if (s.current) {
    Raise(*s.current);
    return Ok();
  }
  const auto edge = FindEdge();
  if (!edge) {
    // No window of our own to show: the panel opens in a tab of the default browser.
    s.options.logger.Printf("window: no Microsoft Edge, opening the browser");
    const std::wstring url = win::Wide(address);
    const auto opened =
        reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (opened <= 32) return Error::New("window: no Microsoft Edge, and the browser did not open");
    return Ok();
  }
  auto started = StartEdge(*edge, s.options.localDir / L"edge", address);
  if (!started) return started.error();
  s.current = std::move(*started);
  s.options.logger.Printf("window: Edge {} started", s.current->pid);
  s.Wake();
  return Ok();
}

void Host::Hide() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.current) s.Retire(SteadyClock::now() + kQuitLimit);
}

std::optional<std::int64_t> Host::ChildId() const {
  std::lock_guard lock(state_->mu);
  if (!state_->current) return std::nullopt;
  return state_->current->pid;
}

void RunChild() { std::_Exit(4); }

}  // namespace orbika::platform::window
