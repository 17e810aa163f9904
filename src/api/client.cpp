#include "api/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#if defined(ORBIKA_CURL_LIBSSH2)
#include <libssh2.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/strings.h"
#include "base/version.h"
#include "platform/os.h"

namespace orbika::api {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr std::size_t kIdleTransfers = 4;
// Waits are cut into slices of at most this length; cancellation and libcurl's own timers wake the
// loop earlier.
constexpr std::chrono::milliseconds kPollSlice{1000};

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(ORBIKA_CURL_LIBSSH2)
    // libcurl starts libssh2, which loads OpenSSL's every algorithm (1.5 MiB resident) for a
    // protocol this client never speaks; started first without crypto, it stays small.
    libssh2_init(LIBSSH2_INIT_NO_CRYPTO);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != s.npos; }

// Loopback addresses never go through a proxy, as with most HTTP clients; the rest follows
// no_proxy/NO_PROXY, which setting CURLOPT_NOPROXY would otherwise override.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  const std::string_view fromEnv = env != nullptr ? TrimSpace(env) : std::string_view();
  if (fromEnv == "*") return "*";
  std::string list = "localhost,127.0.0.1,::1";
  if (!fromEnv.empty()) list.append(",").append(fromEnv);
  return list;
}

// What the callbacks learn about the answer while it arrives.
struct Exchange {
  std::size_t maxBody = 0;
  std::string body;
  bool truncated = false;  // the body went past maxBody and the transfer was stopped there
  int lastStatus = 0;      // of the last status line seen, interim answers included
  bool headersDone = false;
  bool connected = false;  // a connection, new or reused, stood ready for the request
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::size_t room = ex->maxBody - ex->body.size();
  if (length > room) {
    ex->body.append(data, room);
    ex->truncated = true;
    return 0;  // a short count makes libcurl stop reading and drop the connection
  }
  ex->body.append(data, length);
  return length;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    ex->lastStatus = space == line.npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && ex->lastStatus >= 200) {
    ex->headersDone = true;
  }
  return line.size();
}

int OnConnected(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

Error TransportError(CURLcode code, CURL* easy, const char* detail, const Exchange& ex) {
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  const std::string described = LowerFirst(*detail != '\0' ? detail : curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::New("no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error::New("no such proxy host");
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      if (osErrno != 0) {
        const std::error_code ec(static_cast<int>(osErrno), std::generic_category());
        return Error::WithDetail(LowerFirst(ec.message()), SystemErrorDetail{ec});
      }
      return Error::New(described);
    case CURLE_OPERATION_TIMEDOUT:
      // Not the connect time, which reads 0 on a reused connection.
      return Error::New(ex.connected ? "request timed out" : "connection timed out");
    case CURLE_OUT_OF_MEMORY:
      // What libcurl says of a response header line past its own limit.
      return Error::New(ex.headersDone ? "out of memory" : "response header too large");
    case CURLE_GOT_NOTHING:
      return Error::New("connection closed without an answer");
    case CURLE_PARTIAL_FILE:
      return Error::New("connection closed before the end of the body");
    case CURLE_URL_MALFORMAT:
      return Error::New("invalid url");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::New("unsupported protocol");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return Error::New("tls: " + described);
    default:
      return Error::New(described);
  }
}

// One reusable transfer: an easy handle with its own multi handle, whose connection cache keeps
// the handle's connection open between requests.
struct Transfer {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

}  // namespace

struct Client::Shared {
  std::string base;
  std::string token;
  std::string userAgent;
  ClientLimits limits;

  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;  // guarded by mu; the most recently used last

  std::unique_ptr<Transfer> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto transfer = std::move(idle.back());
        idle.pop_back();
        return transfer;
      }
    }
    auto transfer = std::make_unique<Transfer>();
    transfer->multi.reset(curl_multi_init());
    transfer->easy.reset(curl_easy_init());
    if (!transfer->multi || !transfer->easy) return nullptr;
    curl_multi_setopt(transfer->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return transfer;
  }

  // Keeps the transfer, and so its connection, unless enough are idle already; a surplus one is
  // closed outside the lock.
  void Release(std::unique_ptr<Transfer> transfer) {
    curl_easy_reset(transfer->easy.get());  // drops pointers into the finished request
    std::lock_guard lock(mu);
    if (idle.size() < kIdleTransfers) idle.push_back(std::move(transfer));
  }
};

namespace {

// Drives one transfer to its end. Returns an error when the context ended or the response headers
// were late; otherwise `result` holds libcurl's verdict.
std::optional<Error> Run(const Context& ctx, Transfer& transfer, const Exchange& ex, const ClientLimits& limits,
                         CURLcode& result) {
  CURLM* multi = transfer.multi.get();
  CURL* easy = transfer.easy.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return Error::New("cannot start the request");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};
  const auto wake = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  const auto started = SteadyClock::now();
  std::optional<SteadyClock::time_point> sent;
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return Error::New(LowerFirst(curl_multi_strerror(mc)));
    }
    if (running == 0) break;

    const auto now = SteadyClock::now();
    auto wakeAt = now + kPollSlice;
    if (!ex.headersDone) {
      // libcurl has no limit for the wait between sending and the headers; keep it here.
      if (!sent) {
        curl_off_t beforeSend = 0;
        curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &beforeSend);
        if (beforeSend > 0) sent = started + std::chrono::microseconds(beforeSend);
      }
      if (sent) {
        const auto limit = *sent + limits.responseHeaders;
        if (now >= limit) return Error::New("timeout awaiting response headers");
        wakeAt = std::min(wakeAt, limit);
      }
    }
    if (const auto deadline = ctx.Deadline()) wakeAt = std::min(wakeAt, *deadline);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, SteadyClock::duration{}));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  result = CURLE_OK;
  int queued = 0;
  while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  return std::nullopt;
}

}  // namespace

std::string HTTPError::Text() const {
  if (Message.empty()) return fmt::format("server error {}", Status);
  return fmt::format("server error {}: {}", Status, Message);
}

const HTTPError* AsHttpError(const Error& err) { return err.As<HTTPError>(); }

const Error& ErrRevoked() {
  static const Error err = Error::New("device was disconnected on the website");
  return err;
}

std::string UserAgent() {
  return fmt::format("OrbikaAgent/{} ({}; {})", Version(), platform::kOsName, platform::kArchName);
}

Client Client::New(std::string base, std::string token, std::string userAgent, ClientLimits limits) {
  GlobalInit();
  auto shared = std::make_shared<Shared>();
  shared->base = std::move(base);
  shared->token = std::move(token);
  shared->userAgent = std::move(userAgent);
  shared->limits = limits;
  return Client(std::move(shared));
}

const std::string& Client::Base() const { return shared_->base; }

namespace {

// What libcurl reads while the transfer runs; it must outlive the transfer.
struct Request {
  std::string method;
  std::string url;
  std::optional<std::string> payload;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string noProxy;
};

std::unique_ptr<curl_slist, SlistDeleter> BuildHeaders(const std::string& userAgent, const std::string& token,
                                                       bool hasBody) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add = [&headers](const std::string& line) {
    curl_slist* list = curl_slist_append(headers.get(), line.c_str());
    if (list == nullptr) return false;
    if (!headers) headers.reset(list);  // later appends keep the same head
    return true;
  };
  const bool added = add("Accept: application/json") && add("User-Agent: " + userAgent) &&
                     // An empty value removes the header libcurl would add by itself.
                     add(hasBody ? "Content-Type: application/json" : "Content-Type:") &&
                     (token.empty() || add("Authorization: Bearer " + token)) && add("Expect:");
  if (!added) headers.reset();
  return headers;
}

void Configure(CURL* easy, const Request& request, const ClientLimits& limits, Exchange& ex, char* errorText) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, request.noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, request.headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  // A proxy's answer to CONNECT must not count as the server's headers.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);

  const std::string& method = request.method;
  const bool sendsBody = request.payload || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) {
    // A body-less POST still states "Content-Length: 0"; some servers refuse it otherwise.
    const auto size = static_cast<curl_off_t>(request.payload ? request.payload->size() : 0);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.payload ? request.payload->c_str() : "");
  }
  if (method != (sendsBody ? "POST" : "GET")) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// Turns a complete answer into the outcome the callers tell apart.
Outcome Interpret(int status, const std::string& body, bool holdsToken, const ReplyDecoder& decode) {
  if (status == 401 && holdsToken) {
    ErrorBody reply;
    if (json::Decode(body, reply) && reply.Code == "revoked") return Outcome{status, ErrRevoked()};
  }
  if (status == 204) return Outcome{status, std::nullopt};
  if (status >= 200 && status <= 299) {
    if (decode) {
      if (auto decoded = decode(body); !decoded) {
        return Outcome{status, Error::Wrap("bad server response", decoded.error())};
      }
    }
    return Outcome{status, std::nullopt};
  }
  ErrorBody reply;
  if (!json::Decode(body, reply)) reply = {};
  HTTPError httpError{status, std::move(reply.Code), std::move(reply.Message)};
  std::string text = httpError.Text();
  return Outcome{status, Error::WithDetail(std::move(text), std::move(httpError))};
}

}  // namespace

Outcome Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<json::Json>& body, const ReplyDecoder& decode) const {
  Shared& s = *shared_;
  Request request;
  request.method = std::string(method);
  request.url = s.base + std::string(path);
  const std::string prefix = ToLowerASCII(method) + " " + request.url;
  const auto fail = [&prefix](int status, const Error& cause) { return Outcome{status, Error::Wrap(prefix, cause)}; };

  if (auto err = ctx.Err()) return fail(0, *err);
  if (HasLineBreak(s.token) || HasLineBreak(s.userAgent)) return fail(0, Error::New("invalid header value"));
  if (body) request.payload = json::Dump(*body);
  request.headers = BuildHeaders(s.userAgent, s.token, request.payload.has_value());
  if (!request.headers) return fail(0, Error::New("out of memory"));
  request.noProxy = NoProxyList();

  auto transfer = s.Acquire();
  if (!transfer) return fail(0, Error::New("cannot start the http client"));
  CURL* easy = transfer->easy.get();
  Exchange ex;
  ex.maxBody = s.limits.maxBody;
  char errorText[CURL_ERROR_SIZE] = {};
  Configure(easy, request, s.limits, ex, errorText);

  CURLcode result = CURLE_OK;
  std::optional<Error> failure = Run(ctx, *transfer, ex, s.limits, result);
  long responseCode = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
  const int status = ex.headersDone ? static_cast<int>(responseCode) : 0;
  if (!failure && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.truncated)) {
    failure = TransportError(result, easy, errorText, ex);
  }
  s.Release(std::move(transfer));
  if (failure) return fail(status, *failure);
  return Interpret(status, ex.body, !s.token.empty(), decode);
}

}  // namespace orbika::api
