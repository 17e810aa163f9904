#include "platform/instance_guard.h"

#include <windows.h>
// windows.h first: sddl.h needs its types.
#include <sddl.h>

#include <array>
#include <utility>

#include "base/json.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

// The running copy is the holder of a named mutex in the session's namespace, and later launches
// reach it over a named pipe. Both names carry the user's SID and grant access to that user alone;
// each side also checks that the process at the other end of the pipe runs as the same user.
namespace orbika::platform::instance {
namespace {

using namespace std::chrono_literals;
using win::Handle;

// A later launch waits this long in all for its reply. The running copy gives one launch this long
// to send its arguments, and again to take the reply, so a silent peer holds neither side up.
constexpr auto kHandOverLimit = 5s;
constexpr auto kPeerLimit = 2s;
constexpr auto kRetryPause = 10ms;
// Each message is a 4-byte big-endian length and that many bytes: the arguments as a JSON array of
// strings one way, the reply text the other.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr DWORD kPipeBuffer = 64 * 1024;

constexpr std::string_view kHandOver = "hand over to the running copy";

// Nobody listens yet (the running copy is between its mutex and its pipe, or busy with another
// launch), or the connection ended without a reply (it is quitting): a launch tries again, and may
// become the running copy itself.
const Error& ErrNoAnswer() {
  static const Error err = Error::New("no answer");
  return err;
}

bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == name.npos;
}

// The SID of the user a process runs as.
Result<std::vector<unsigned char>> UserOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return win::FromWin32("open process token", ::GetLastError());
  const Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return win::FromWin32("token user", ::GetLastError());
  }
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// True when process `pid` runs as `user`; a process we may not even look at is another user's.
Result<bool> RunsAs(ULONG pid, std::vector<unsigned char>& user) {
  const Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) return false;
    return win::FromWin32("open peer process", code);
  }
  auto theirs = UserOf(process.get());
  if (!theirs) return theirs.error();
  return ::EqualSid(theirs->data(), user.data()) != FALSE;
}

// Where a launch of `name` finds the running copy, and the message that hands it `args`.
struct Channel {
  std::vector<unsigned char> user;
  std::wstring mutex;
  std::wstring pipe;
  std::wstring access;  // a security descriptor that admits `user` alone, in SDDL
  std::string request;
};

std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

Result<Channel> ChannelOf(std::string_view name, std::span<const std::string> args) {
  if (!IsPlainName(name)) return Error::New("second-launch guard: invalid program name");
  json::Json list = json::Json::array();
  for (const auto& arg : args) list.push_back(arg);
  const std::string body = json::Dump(list);
  if (body.size() > kMaxMessage) return Error::New(std::string(kHandOver) + ": arguments too long");

  auto user = UserOf(::GetCurrentProcess());
  if (!user) return Error::Wrap("second-launch guard", user.error());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->data(), &text)) {
    return win::FromWin32("second-launch guard: user SID", ::GetLastError());
  }
  const std::wstring sid = text;
  ::LocalFree(text);
  // Pipe names are machine-wide, so the session is part of the name as well.
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  const std::wstring base = win::Wide(name) + L"-" + sid;
  return Channel{.user = std::move(*user),
                 .mutex = L"Local\\" + base,
                 .pipe = L"\\\\.\\pipe\\" + base + L"-" + std::to_wstring(session),
                 .access = L"D:P(A;;GA;;;" + sid + L")",
                 .request = Frame(body)};
}

// Security attributes built from an SDDL text, freed with it.
class Access {
 public:
  static Result<Access> Of(const std::wstring& sddl) {
    Access access;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &access.descriptor_,
                                                                nullptr)) {
      return win::FromWin32("second-launch guard: security descriptor", ::GetLastError());
    }
    return access;
  }
  Access(Access&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {}
  Access& operator=(Access&&) = delete;
  ~Access() { ::LocalFree(descriptor_); }

  SECURITY_ATTRIBUTES* get() {
    attributes_ = {.nLength = sizeof attributes_, .lpSecurityDescriptor = descriptor_, .bInheritHandle = FALSE};
    return &attributes_;
  }

 private:
  Access() = default;
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// The mutex when this process took it; none while another holder has it.
Result<Handle> TryLock(const Channel& channel, Access& access) {
  Handle mutex(::CreateMutexW(access.get(), FALSE, channel.mutex.c_str()));
  const DWORD code = ::GetLastError();
  if (mutex && code != ERROR_ALREADY_EXISTS) return mutex;
  if (mutex) return Handle();
  // Made by someone whose access list leaves us out.
  if (code == ERROR_ACCESS_DENIED) return Error::Wrap("second-launch guard", ErrForeignPeer());
  return win::FromWin32("second-launch guard: create mutex", code);
}

Result<Handle> Listen(const Channel& channel, Access& access) {
  // One instance: launches are answered one at a time, and the rest wait for it to be free.
  Handle pipe(::CreateNamedPipeW(channel.pipe.c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 kPipeBuffer, kPipeBuffer, 0, access.get()));
  if (!pipe) {
    const DWORD code = ::GetLastError();
    // Only the mutex's holder gets here, so a pipe of that name is someone else's.
    if (code == ERROR_ACCESS_DENIED) return Error::Wrap("second-launch guard", ErrForeignPeer());
    return win::FromWin32("second-launch guard: create pipe", code);
  }
  return pipe;
}

bool IsEndOfPipe(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA || code == ERROR_PIPE_NOT_CONNECTED;
}

// A failed pipe call: the other side's end of the connection reads as no answer.
Error PipeError(const Error& err, std::string_view op) {
  if (IsEndOfPipe(win::CodeOf(err))) return Error::Wrap(op, ErrNoAnswer());
  return err;
}

Status WriteAll(const Context& ctx, HANDLE pipe, std::string_view bytes, std::string_view op) {
  while (!bytes.empty()) {
    auto n = win::Overlapped(ctx, op, pipe, [&](OVERLAPPED* ov) {
      return ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov);
    });
    if (!n) return PipeError(n.error(), op);
    bytes.remove_prefix(*n);
  }
  return Ok();
}

Status ReadExact(const Context& ctx, HANDLE pipe, std::span<char> buffer, std::string_view op) {
  while (!buffer.empty()) {
    auto n = win::Overlapped(ctx, op, pipe, [&](OVERLAPPED* ov) {
      return ::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, ov);
    });
    if (!n) return PipeError(n.error(), op);
    if (*n == 0) return Error::Wrap(op, ErrNoAnswer());
    buffer = buffer.subspan(*n);
  }
  return Ok();
}

Result<std::string> ReadFrame(const Context& ctx, HANDLE pipe, std::string_view op) {
  std::array<char, 4> head{};
  if (auto s = ReadExact(ctx, pipe, head, op); !s) return s.error();
  std::size_t n = 0;
  for (const char byte : head) n = n << 8 | static_cast<unsigned char>(byte);
  if (n > kMaxMessage) return Error::New(std::string(op) + ": message too long");
  std::string body(n, '\0');
  if (auto s = ReadExact(ctx, pipe, body, op); !s) return s.error();
  return body;
}

Result<std::string> HandOver(const Context& ctx, Channel& channel) {
  Handle pipe;
  for (;;) {
    // Identification only: the running copy may learn who asks, never act as us.
    pipe.reset(::CreateFileW(channel.pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) break;
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return Error::Wrap(kHandOver, ErrNoAnswer());
    // Someone listens but answers another launch first.
    if (code != ERROR_PIPE_BUSY) return win::FromWin32(kHandOver, code);
    if (ctx.WaitFor(kRetryPause)) return win::Ended(kHandOver, ctx.Err().value_or(ErrCanceled()));
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(pipe.get(), &server)) return win::FromWin32(kHandOver, ::GetLastError());
  auto same = RunsAs(server, channel.user);
  if (!same) return Error::Wrap(kHandOver, same.error());
  if (!*same) return Error::Wrap(kHandOver, ErrForeignPeer());
  if (auto sent = WriteAll(ctx, pipe.get(), channel.request, kHandOver); !sent) return sent.error();
  return ReadFrame(ctx, pipe.get(), kHandOver);
}

// One later launch: its arguments in, the handler's reply out, each within its own limit.
void AnswerOne(const Context& serving, HANDLE pipe, std::vector<unsigned char>& user, const Handler& handler) {
  ULONG client = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &client)) return;
  if (auto same = RunsAs(client, user); !same || !*same) return;
  std::vector<std::string> args;
  {
    auto [limited, cancel] = WithTimeout(serving, kPeerLimit);
    auto request = ReadFrame(limited, pipe, "read launch");
    if (!request) return;
    auto list = json::Parse(*request);
    if (!list || !list->is_array() || !json::Read(*list, args)) return;
  }
  const std::string reply = handler(std::move(args));
  auto [limited, cancel] = WithTimeout(serving, kPeerLimit);
  if (!WriteAll(limited, pipe, Frame(reply), "answer launch")) return;
  // Disconnecting drops what the launch has not read yet, so the reply waits until it hangs up.
  char extra = 0;
  (void)ReadExact(limited, pipe, {&extra, 1}, "answer launch");
}

void AnswerLaunches(const Context& serving, HANDLE pipe, const Handler& handler) {
  auto user = UserOf(::GetCurrentProcess());
  if (!user) return;
  while (!serving.Done()) {
    auto connected =
        win::Overlapped(serving, "accept", pipe, [&](OVERLAPPED* ov) { return ::ConnectNamedPipe(pipe, ov); });
    // A launch that connected before the call (before Serve, say) is there all the same.
    if (connected || win::CodeOf(connected.error()) == ERROR_PIPE_CONNECTED) {
      AnswerOne(serving, pipe, *user, handler);
    } else if (!IsEndOfPipe(win::CodeOf(connected.error())) && !serving.Done()) {
      // Look again shortly rather than spin.
      serving.WaitFor(kRetryPause);
    }
    ::DisconnectNamedPipe(pipe);
  }
}

}  // namespace

Guard::~Guard() {
  stop_();
  if (thread_.joinable()) thread_.join();
  // The pipe goes while the mutex is still held: after that a new running copy may make it.
  ::CloseHandle(reinterpret_cast<HANDLE>(listener_));
  ::CloseHandle(reinterpret_cast<HANDLE>(lock_));
}

void Guard::Serve(Handler handler) {
  thread_ = std::jthread(
      [this, handler = std::move(handler)] { AnswerLaunches(serving_, reinterpret_cast<HANDLE>(listener_), handler); });
}

Result<Claim> ClaimOrHandOver(const Context& ctx, std::string_view name, std::span<const std::string> args) {
  auto channel = ChannelOf(name, args);
  if (!channel) return channel.error();
  auto access = Access::Of(channel->access);
  if (!access) return access.error();

  // The mutex settles who runs, so two launches at one moment never both do; the pipe only carries.
  auto [limited, cancel] = WithTimeout(ctx, kHandOverLimit);
  for (;;) {
    auto lock = TryLock(*channel, *access);
    if (!lock) return lock.error();
    if (*lock) {
      auto listener = Listen(*channel, *access);
      if (!listener) return listener.error();
      return Claim{.guard = std::unique_ptr<Guard>(new Guard(reinterpret_cast<std::intptr_t>(lock->release()),
                                                             reinterpret_cast<std::intptr_t>(listener->release()),
                                                             win::Narrow(channel->pipe)))};
    }
    auto reply = HandOver(limited, *channel);
    if (reply) return Claim{.reply = std::move(*reply)};
    if (!reply.error().Is(ErrNoAnswer())) return reply.error();
    if (limited.WaitFor(kRetryPause)) return win::Ended(kHandOver, limited.Err().value_or(ErrCanceled()));
  }
}

Result<std::string> Ask(const Context& ctx, std::string_view name, std::span<const std::string> args) {
  auto channel = ChannelOf(name, args);
  if (!channel) return channel.error();
  auto [limited, cancel] = WithTimeout(ctx, kHandOverLimit);
  auto reply = HandOver(limited, *channel);
  if (!reply && reply.error().Is(ErrNoAnswer())) return Error::Wrap("ask the running copy", ErrNotRunning());
  return reply;
}

}  // namespace orbika::platform::instance
