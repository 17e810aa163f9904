#include "platform/http.h"

#include <curl/curl.h>
#if defined(ORBIKA_CURL_LIBSSH2)
#include <libssh2.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/strings.h"

namespace orbika::platform {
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
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != s.npos; }

bool NamesHeader(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' && EqualFoldASCII(line.substr(0, name.size()), name);
}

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

// The request's lines, with empty values for the headers libcurl would add by itself: a form's
// content type for a body, and "Expect: 100-continue" for a large one. Null when out of memory.
HeaderList BuildHeaders(const std::vector<std::string>& lines) {
  HeaderList headers;
  const auto add = [&headers](const char* line) {
    curl_slist* list = curl_slist_append(headers.get(), line);
    if (list == nullptr) return false;
    if (!headers) headers.reset(list);  // later appends keep the same head
    return true;
  };
  bool typed = false;
  for (const auto& line : lines) {
    if (!add(line.c_str())) return nullptr;
    typed = typed || NamesHeader(line, "Content-Type");
  }
  if ((!typed && !add("Content-Type:")) || !add("Expect:")) return nullptr;
  return headers;
}

// What the callbacks learn about the answer while it arrives.
struct Exchange {
  CURL* easy = nullptr;
  const HttpBodySink* sink = nullptr;
  std::size_t maxBody = 0;
  std::size_t received = 0;
  bool truncated = false;        // the body went past maxBody and the transfer was stopped there
  std::optional<Error> refused;  // the sink's error, which stopped the transfer
  int lastStatus = 0;            // of the last status line seen, interim answers included
  std::vector<std::pair<std::string, std::string>> headers;  // of the answer that lastStatus is of
  bool headersDone = false;
  bool connected = false;  // a connection, new or reused, stood ready for the request
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::size_t taken = std::min(length, ex->maxBody - ex->received);
  if (taken > 0) {
    ex->received += taken;
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t total = -1;
    curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    const HttpBodyChunk chunk{
        .status = static_cast<int>(status),
        .bytes = std::string_view(data, taken),
        .received = ex->received,
        .total = total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt,
    };
    if (auto accepted = (*ex->sink)(chunk); !accepted) {
      ex->refused = accepted.error();
      return 0;
    }
  }
  if (taken < length) {
    ex->truncated = true;
    return 0;  // a short count makes libcurl stop reading and drop the connection
  }
  return length;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    ex->lastStatus = space == line.npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    ex->headers.clear();
  } else if ((line == "\r\n" || line == "\n") && ex->lastStatus >= 200) {
    ex->headersDone = true;
  } else if (const auto colon = line.find(':'); !ex->headersDone && colon != line.npos) {
    // Lines after the headers are a chunked body's trailers, which no caller wants.
    ex->headers.emplace_back(line.substr(0, colon), TrimSpace(line.substr(colon + 1)));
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

void Configure(CURL* easy, const HttpRequest& request, curl_slist* headers, const std::string& noProxy,
               const HttpLimits& limits, Exchange& ex, char* errorText) {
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
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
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
  const bool sendsBody = request.body || method == "POST" || method == "PUT" || method == "PATCH";
  if (sendsBody) {
    const auto size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body ? request.body->c_str() : "");
  }
  if (method != (sendsBody ? "POST" : "GET")) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// Drives one transfer to its end. Returns an error when the context ended or the response headers
// were late; otherwise `result` holds libcurl's verdict.
std::optional<Error> Run(const Context& ctx, Transfer& transfer, const Exchange& ex, const HttpLimits& limits,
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

struct HttpSession::Pool {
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

HttpSession::HttpSession(HttpLimits limits) : limits_(limits), pool_(std::make_shared<Pool>()) { GlobalInit(); }

Result<HttpResponse> HttpSession::Stream(const Context& ctx, const HttpRequest& request,
                                         const HttpBodySink& sink) const {
  if (auto err = ctx.Err()) return *err;
  if (std::ranges::any_of(request.headers, HasLineBreak)) return Error::New("invalid header value");
  const HeaderList headers = BuildHeaders(request.headers);
  if (!headers) return Error::New("out of memory");
  const std::string noProxy = NoProxyList();

  auto transfer = pool_->Acquire();
  if (!transfer) return Error::New("cannot start the http client");
  CURL* easy = transfer->easy.get();
  Exchange ex{.easy = easy, .sink = &sink, .maxBody = limits_.maxBody};
  char errorText[CURL_ERROR_SIZE] = {};
  Configure(easy, request, headers.get(), noProxy, limits_, ex, errorText);

  CURLcode result = CURLE_OK;
  std::optional<Error> failure = Run(ctx, *transfer, ex, limits_, result);
  long responseCode = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &responseCode);
  if (!failure && ex.refused) {
    failure = ex.refused;
  } else if (!failure && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && ex.truncated)) {
    failure = TransportError(result, easy, errorText, ex);
  }
  pool_->Release(std::move(transfer));
  if (failure && !ex.headersDone) return *failure;
  return HttpResponse{
      .status = ex.headersDone ? static_cast<int>(responseCode) : 0,
      .headers = std::move(ex.headers),
      .truncated = ex.truncated,
      .failure = std::move(failure),
  };
}

}  // namespace orbika::platform
