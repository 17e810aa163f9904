#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "platform/windows/wide.h"

namespace orbika::platform {
namespace {

using SteadyClock = Context::SteadyClock;
using namespace std::chrono_literals;

// libcurl's limit for the response headers, which the Linux build has.
constexpr std::size_t kMaxResponseHeaders = 100 * 1024;
constexpr DWORD kReadSize = 65536;

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != s.npos; }

struct HandleCloser {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The request handle, which cancellation closes from another thread to end a blocking call.
class Request {
 public:
  explicit Request(HINTERNET h) : h_(h) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request() { Close(); }
  HINTERNET get() const { return h_; }
  void Close() {
    std::lock_guard lock(mu_);
    if (h_ != nullptr) ::WinHttpCloseHandle(std::exchange(h_, nullptr));
  }

 private:
  std::mutex mu_;
  HINTERNET h_;
};

bool IsLoopback(std::string_view host) {
  return EqualFoldASCII(host, "localhost") || host.starts_with("127.") || host == "::1" || host == "[::1]";
}

std::string EnvText(const wchar_t* name) { return win::Narrow(win::Env(name)); }

// Whether no_proxy (or NO_PROXY) names `host`: "*", the host itself or a domain it is in.
bool Unproxied(std::string_view host) {
  std::string list = EnvText(L"no_proxy");
  if (list.empty()) list = EnvText(L"NO_PROXY");
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = TrimSpace(rest.substr(0, comma));
    rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (EqualFoldASCII(host, entry)) return true;
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        EqualFoldASCII(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

// The proxy for `host` from the environment as "host:port", or empty for none. Loopback addresses
// never go through one.
std::wstring ProxyFor(bool https, std::string_view host) {
  if (IsLoopback(host) || Unproxied(host)) return {};
  std::string url = EnvText(https ? L"https_proxy" : L"http_proxy");
  if (url.empty() && https) url = EnvText(L"HTTPS_PROXY");
  if (url.empty()) return {};
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != rest.npos) rest.remove_prefix(scheme + 3);
  if (const auto at = rest.rfind('@'); at != rest.npos) rest.remove_prefix(at + 1);
  rest = rest.substr(0, rest.find('/'));
  return win::Wide(rest);
}

struct Url {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query
};

Result<Url> Parse(const std::string& text) {
  const std::string lower = ToLowerASCII(text.substr(0, 8));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Error::New(text.find("://") == text.npos ? "invalid url" : "unsupported protocol");
  }
  const std::wstring wide = win::Wide(text);
  URL_COMPONENTS parts{.dwStructSize = sizeof(URL_COMPONENTS)};
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
    return Error::New("invalid url");
  }
  Url url{.https = parts.nScheme == INTERNET_SCHEME_HTTPS,
          .host = std::wstring(parts.lpszHostName, parts.dwHostNameLength),
          .port = parts.nPort};
  url.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  url.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (url.path.empty()) url.path = L"/";
  // Brackets stay off an IPv6 address, as WinHttpConnect wants it.
  if (url.host.size() > 2 && url.host.front() == L'[' && url.host.back() == L']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  return url;
}

// Where in the exchange a call failed, which decides what its time-out means.
enum class Phase { kSend, kHeaders, kBody };

// The earliest of the limits that bound the next call, and which one it is.
struct Bound {
  DWORD ms = 0;
  bool context = false;  // the Context's deadline, not the overall limit
};

Bound NextBound(const Context& ctx, SteadyClock::time_point overallEnd) {
  auto end = overallEnd;
  bool context = false;
  if (const auto deadline = ctx.Deadline(); deadline && *deadline < end) {
    end = *deadline;
    context = true;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now());
  return {static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 1, INT_MAX)), context};
}

std::string Message(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       ::GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n > 0 ? win::Narrow(std::wstring_view(text, n)) : "winhttp error " + std::to_string(code);
  if (text != nullptr) ::LocalFree(text);
  message = std::string(TrimSpace(message));
  while (!message.empty() && message.back() == '.') message.pop_back();
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z')
    message[0] = static_cast<char>(message[0] - 'A' + 'a');
  return message;
}

bool IsTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

bool IsTls(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return true;
    default:
      return false;
  }
}

// The transport's error in the Linux build's words, for a call that failed in `phase`.
Error TransportError(const Context& ctx, DWORD code, Phase phase, const Bound& bound, bool connected) {
  if (auto ended = ctx.Err()) return *ended;
  if (code == ERROR_WINHTTP_OPERATION_CANCELLED) return ErrCanceled();
  if (IsTimeout(code)) {
    if (bound.context) return ErrDeadlineExceeded();
    if (phase == Phase::kHeaders && bound.ms == 0) return Error::New("timeout awaiting response headers");
    return Error::New(connected || phase != Phase::kSend ? "request timed out" : "connection timed out");
  }
  if (IsTls(code)) return Error::New("tls: " + Message(code));
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Error::New("no such host");
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Error::New("connection refused");
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return Error::New("response header too large");
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      if (phase == Phase::kBody) return Error::New("connection closed before the end of the body");
      if (phase == Phase::kHeaders) return Error::New("connection closed without an answer");
      return Error::New(Message(code));
    default:
      return Error::New(Message(code));
  }
}

std::optional<std::uint64_t> ContentLength(HINTERNET request) {
  wchar_t text[32];
  DWORD size = sizeof text;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  wchar_t* end = nullptr;
  const unsigned long long n = std::wcstoull(text, &end, 10);
  if (end == text) return std::nullopt;
  return n;
}

// The final answer's status and header lines; fails when they are past the limit.
Status ReadHeaders(HINTERNET request, HttpResponse& response) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return Error::New("invalid server response");
  }
  size = 0;
  ::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
  if (size / sizeof(wchar_t) > kMaxResponseHeaders) return Error::New("response header too large");
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return Error::New("invalid server response");
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = win::Narrow(raw);
  response.status = static_cast<int>(status);
  std::string_view rest = text;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == rest.npos ? std::string_view() : rest.substr(end + 2);
    if (std::exchange(first, false)) continue;  // the status line
    if (const auto colon = line.find(':'); colon != line.npos) {
      response.headers.emplace_back(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
    }
  }
  return Ok();
}

// What a call to Stream shares with the thread of its exchange, which may outlive it.
struct ExchangeState {
  std::mutex mu;
  bool abandoned = false;                         // the caller returned: the sink is gone
  std::optional<SteadyClock::time_point> sentAt;  // when the request went out
  std::optional<HttpResponse> headers;            // the answer's status and headers, once they came
  std::optional<Result<HttpResponse>> result;     // the exchange's end

  void Sent() {
    std::lock_guard lock(mu);
    sentAt = SteadyClock::now();
  }
  void HeadersCame(const HttpResponse& response) {
    std::lock_guard lock(mu);
    headers = response;
  }
};

// One request and its answer over `session`, noting in `state` when it is sent and what its answer's
// status and headers are.
Result<HttpResponse> Exchange(const Context& ctx, HINTERNET session, const HttpLimits& limits,
                              const HttpRequest& request, const Url& url, const HttpBodySink& sink,
                              ExchangeState& state) {
  const auto overallEnd = SteadyClock::now() + limits.overall;
  Handle connection(::WinHttpConnect(session, url.host.c_str(), url.port, 0));
  if (!connection) return Error::New(Message(::GetLastError()));
  Request handle(::WinHttpOpenRequest(connection.get(), win::Wide(request.method).c_str(), url.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      url.https ? WINHTTP_FLAG_SECURE : 0));
  if (handle.get() == nullptr) return Error::New(Message(::GetLastError()));
  HINTERNET req = handle.get();
  const auto registration = ctx.OnCancel([&handle] { handle.Close(); });

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION;
  ::WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  std::wstring headers;
  for (const auto& line : request.headers) headers += win::Wide(line) + L"\r\n";
  const std::string& method = request.method;
  const bool sendsBody = request.body || method == "POST" || method == "PUT" || method == "PATCH";
  const DWORD bodySize = request.body ? static_cast<DWORD>(request.body->size()) : 0;
  if (sendsBody && bodySize == 0) headers += L"Content-Length: 0\r\n";
  if (!headers.empty() && !::WinHttpAddRequestHeaders(req, headers.c_str(), static_cast<DWORD>(headers.size()),
                                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Error::New("invalid header value");
  }

  // WinHTTP has no limit on the whole exchange: every call gets what is left of it as its own.
  Bound bound = NextBound(ctx, overallEnd);
  const int connectMs = static_cast<int>(std::min<DWORD>(bound.ms, static_cast<DWORD>(limits.connect.count())));
  // Wine takes the receive time-out for the headers from here only, not from a later option.
  const DWORD firstReceiveMs = std::min<DWORD>(bound.ms, static_cast<DWORD>(limits.responseHeaders.count()));
  ::WinHttpSetTimeouts(req, connectMs, connectMs, static_cast<int>(bound.ms), static_cast<int>(firstReceiveMs));
  const auto failed = [&](Phase phase, bool connected) {
    const DWORD code = ::GetLastError();
    return TransportError(ctx, code, phase, bound, connected);
  };
  // Wine's send returns only with the answer, so the wait for it is counted from here.
  state.Sent();
  if (!::WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            request.body ? const_cast<char*>(request.body->data()) : WINHTTP_NO_REQUEST_DATA, bodySize,
                            bodySize, 0)) {
    return failed(Phase::kSend, false);
  }

  bound = NextBound(ctx, overallEnd);
  Bound headerBound = bound;
  if (static_cast<DWORD>(limits.responseHeaders.count()) < bound.ms) {
    headerBound = {static_cast<DWORD>(limits.responseHeaders.count()), false};
    bound = {0, false};  // the header limit is the one that binds
  }
  DWORD headerMs = headerBound.ms;
  ::WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerMs, sizeof headerMs);
  ::WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &headerMs, sizeof headerMs);
  if (!::WinHttpReceiveResponse(req, nullptr)) return failed(Phase::kHeaders, true);

  HttpResponse response;
  if (auto read = ReadHeaders(req, response); !read) return read.error();
  state.HeadersCame(response);
  const auto total = ContentLength(req);

  std::string buffer(kReadSize, '\0');
  std::uint64_t received = 0;
  for (;;) {
    if (auto ended = ctx.Err()) {
      response.failure = *ended;
      break;
    }
    bound = NextBound(ctx, overallEnd);
    DWORD readMs = bound.ms;
    ::WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &readMs, sizeof readMs);
    // One byte past the limit shows whether the body goes on.
    const std::uint64_t room = limits.maxBody - std::min<std::uint64_t>(received, limits.maxBody);
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(kReadSize, room + 1));
    // Only what has arrived is asked for: a read of more waits for all of it under Wine.
    DWORD available = 0;
    if (!::WinHttpQueryDataAvailable(req, &available)) {
      response.failure = failed(Phase::kBody, true);
      break;
    }
    DWORD n = 0;
    // At the end a read still goes out: it is what hands the connection back for reuse.
    if (!::WinHttpReadData(req, buffer.data(), std::min(want, std::max<DWORD>(available, 1)), &n)) {
      response.failure = failed(Phase::kBody, true);
      break;
    }
    if (n == 0) {
      if (total && received < *total) response.failure = Error::New("connection closed before the end of the body");
      break;
    }
    const DWORD taken = static_cast<DWORD>(std::min<std::uint64_t>(n, room));
    if (taken > 0) {
      received += taken;
      const HttpBodyChunk chunk{.status = response.status,
                                .bytes = std::string_view(buffer.data(), taken),
                                .received = received,
                                .total = total};
      if (auto accepted = sink(chunk); !accepted) {
        response.failure = accepted.error();
        break;
      }
    }
    if (taken < n) {
      response.truncated = true;
      break;
    }
  }
  // A request handle closed before its body was read to the end takes its connection with it.
  return response;
}

}  // namespace

// WinHTTP keeps the idle connections of a session handle; every copy of the HttpSession shares them.
// A proxy is a session's setting (Wine has no proxy per request), so each proxy in use gets one.
struct HttpSession::Pool {
  std::mutex mu;
  std::map<std::wstring, Handle> sessions;  // by proxy, "" for none; guarded by mu

  HINTERNET For(const std::wstring& proxy) {
    std::lock_guard lock(mu);
    Handle& session = sessions[proxy];
    if (session) return session.get();
    session.reset(
        proxy.empty()
            ? ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
            : ::WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return nullptr;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#if defined(WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3)
    protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
    if (!::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      // A system without TLS 1.3 in WinHTTP still has 1.2.
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      ::WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return session.get();
  }
};

HttpSession::HttpSession(HttpLimits limits) : limits_(limits), pool_(std::make_shared<Pool>()) {}

// WinHTTP's synchronous calls are not sure to give up when their request handle is closed (Wine's
// never do; they wait out their time-out). So the exchange runs on a thread of its own, and a call
// whose Context ends returns at once; the thread finishes its WinHTTP call later and drops the rest.
Result<HttpResponse> HttpSession::Stream(const Context& ctx, const HttpRequest& request,
                                         const HttpBodySink& sink) const {
  if (auto err = ctx.Err()) return *err;
  if (std::ranges::any_of(request.headers, HasLineBreak)) return Error::New("invalid header value");
  auto url = Parse(request.url);
  if (!url) return url.error();

  HINTERNET session = pool_->For(ProxyFor(url->https, win::Narrow(url->host)));
  if (session == nullptr) return Error::New("cannot start the http client");

  auto state = std::make_shared<ExchangeState>();
  auto [waiting, finished] = WithCancel(ctx);
  const HttpBodySink guarded = [state, &sink](const HttpBodyChunk& chunk) -> Status {
    std::lock_guard lock(state->mu);
    if (state->abandoned) return ErrCanceled();
    return sink(chunk);
  };
  // The pool goes along: it owns the session handle.
  std::thread([state, finished, ctx, request, url = std::move(*url), guarded, session, pool = pool_, limits = limits_] {
    auto result = Exchange(ctx, session, limits, request, url, guarded, *state);
    {
      std::lock_guard lock(state->mu);
      state->result = std::move(result);
    }
    finished();
  }).detach();

  // The limits are kept here too, since Wine's WinHTTP does not always keep them. Until the request
  // starts to go out, a look now and then finds when that was.
  const auto overallEnd = SteadyClock::now() + limits_.overall;
  const auto look = std::max<std::chrono::milliseconds>(limits_.responseHeaders / 4, 10ms);
  const auto giveUp = [&](Error error) -> Result<HttpResponse> {
    state->abandoned = true;
    if (!state->headers) return error;
    HttpResponse soFar = std::move(*state->headers);
    soFar.failure = std::move(error);
    return soFar;
  };
  for (auto wake = std::min(overallEnd, SteadyClock::now() + look); !waiting.WaitUntil(wake);) {
    std::lock_guard lock(state->mu);
    const auto now = SteadyClock::now();
    if (now >= overallEnd) return giveUp(Error::New("request timed out"));
    wake = overallEnd;
    if (state->headers) continue;
    if (!state->sentAt) {
      wake = std::min(wake, now + look);
    } else if (const auto headersDue = *state->sentAt + limits_.responseHeaders; now >= headersDue) {
      return giveUp(Error::New("timeout awaiting response headers"));
    } else {
      wake = std::min(wake, headersDue);
    }
  }
  std::lock_guard lock(state->mu);
  if (state->result) return std::move(*state->result);
  return giveUp(ctx.Err().value_or(ErrCanceled()));
}

}  // namespace orbika::platform
