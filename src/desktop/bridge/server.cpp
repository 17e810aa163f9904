#include "desktop/bridge/server.h"

#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "desktop/bridge/event_streams.h"
#include "desktop/bridge/gate.h"
#include "desktop/bridge/http.h"
#include "platform/random.h"
#include "platform/tcp.h"

namespace orbika::desktop::bridge {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string_view, std::string_view>>;

constexpr std::size_t kSecretBytes = 32;
static_assert(Server::kMaxConnections >= 24 + EventStreams::kMaxStreams);
// A burst of connections waits in the queue instead of being dropped.
constexpr int kBacklog = 64;
// How long a kept-alive connection may wait for its next request.
constexpr auto kIdleTimeout = 5s;
// How long a request may take to arrive once its first byte has: a slow client gives up its thread.
constexpr auto kRequestTimeout = 10s;
// How long one write may wait for a reader that does not read.
constexpr auto kWriteTimeout = 10s;
constexpr std::string_view kJson = "application/json; charset=utf-8";

const Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

std::string_view ContentType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (name.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

struct Answer {
  int status = 200;
  std::string_view type = kJson;
  std::string body;
  std::span<const unsigned char> bytes;  // the body instead, when it is one of the page's files
};

Answer ErrorAnswer(int status, std::string_view error) {
  return Answer{.status = status, .body = json::Dump(json::Json{{"error", error}})};
}

// The whole answer: its head (with the security headers every answer carries) and its body.
std::string Render(const Answer& answer, bool close) {
  const std::string_view body =
      answer.bytes.empty() ? std::string_view(answer.body)
                           : std::string_view(reinterpret_cast<const char*>(answer.bytes.data()), answer.bytes.size());
  const std::string length = std::to_string(body.size());
  Headers headers = kSecurityHeaders;
  headers.emplace_back("Content-Type", answer.type);
  headers.emplace_back("Content-Length", length);
  if (close) headers.emplace_back("Connection", "close");
  std::string out = http::ResponseHead(answer.status, headers);
  out.append(body);
  return out;
}

RequestFacts FactsOf(const http::Request& req) {
  return RequestFacts{
      .method = req.method,
      .path = req.Path(),
      .host = req.Header("Host"),
      .origin = req.Header("Origin"),
      .fetchSite = req.Header("Sec-Fetch-Site"),
      .session = req.Header(kSessionHeader),
      .contentLength = req.contentLength,
  };
}

}  // namespace

struct Server::Impl {
  // A connection's thread, joined once it has finished.
  struct Worker {
    std::thread thread;
    bool finished = false;
  };

  explicit Impl(platform::TcpListener listening) : listener(std::move(listening)) {}

  Options options;
  Clock* clock = nullptr;
  std::string secret;
  platform::TcpListener listener;
  int port = -1;
  EventStreams streams;
  Context ctx = Context::Background();  // ends every wait of every connection
  CancelFunc cancel;
  std::thread acceptor;
  std::mutex mu;
  std::list<Worker> workers;

  ~Impl() {
    streams.CloseAll();
    if (cancel) cancel();
    if (acceptor.joinable()) acceptor.join();
    // No new workers now; each one ends at its next wait.
    for (Worker& worker : workers) worker.thread.join();
  }

  // Joins the workers that have finished; needs the lock.
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->finished) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
  }

  void AcceptLoop() {
    for (;;) {
      auto conn = listener.Accept(ctx);
      if (!conn) {
        if (ctx.Done()) return;
        // Out of descriptors, say: the next try waits a little so as not to spin.
        options.logger.Printf("bridge: {}", conn.error().Text());
        if (ctx.WaitFor(100ms)) return;
        continue;
      }
      if (auto s = conn->SetNoDelay(); !s) options.logger.Printf("bridge: {}", s.error().Text());
      std::unique_lock lock(mu);
      Reap();
      if (workers.size() < kMaxConnections) {
        Worker& worker = workers.emplace_back();
        try {
          worker.thread = std::thread([this, &worker, stream = std::move(*conn)]() mutable {
            Serve(stream);
            stream.Close();
            std::lock_guard done(mu);
            worker.finished = true;
          });
          continue;
        } catch (const std::system_error& e) {
          workers.pop_back();
          options.logger.Printf("bridge: no thread for a connection: {}", e.what());
        }
      }
      lock.unlock();
      options.logger.Printf("bridge: refused a connection, {} are open", kMaxConnections);
      auto [writeCtx, done] = WithTimeout(ctx, *clock, 1s);
      // The end of the answer goes out before the close, which the request left unread would turn
      // into a reset.
      if (conn->WriteAll(writeCtx, Render(ErrorAnswer(503, "too many connections"), true))) (void)conn->ShutdownWrite();
      done();
    }
  }

  // Serves one connection's requests in turn until it closes, stays idle too long or fails.
  void Serve(platform::TcpStream& stream) {
    std::string buffer;
    for (;;) {
      http::Request request;
      const auto refusal = ReadRequest(stream, buffer, request);
      if (!refusal && request.method.empty()) return;  // closed or idle
      Answer answer;
      bool bodyRead = request.contentLength == 0;
      if (refusal) {
        answer = ErrorAnswer(refusal->status, refusal->reason);
      } else if (auto refused = Gate(request)) {
        answer = std::move(*refused);
      } else if (request.Path() == kEventsPath) {  // the gate lets only GET through there
        return StreamEvents(stream);
      } else {
        answer = Handle(stream, buffer, request, bodyRead);
      }
      // Where a request was refused or its body left unread, what the client sends next cannot be
      // told apart from that body.
      const bool close = request.close || refusal || !bodyRead;
      // An answer under way is finished even when the server stops: Quit's own answer is one.
      auto [writeCtx, done] = WithTimeout(WithoutCancel(ctx), *clock, kWriteTimeout);
      if (!stream.WriteAll(writeCtx, Render(answer, close))) return;
      if (close) return Linger(stream);
    }
  }

  // Reads the next request's head into `request`, and leaves any bytes after it in `buffer`. Nothing
  // (and an empty request) when the peer closed or stayed idle; a refusal for a bad or slow request.
  std::optional<Refusal> ReadRequest(platform::TcpStream& stream, std::string& buffer, http::Request& request) {
    char chunk[8192];
    if (buffer.empty()) {
      auto [idleCtx, done] = WithTimeout(ctx, *clock, kIdleTimeout);
      const auto n = stream.Read(idleCtx, chunk);
      if (!n || *n == 0) return std::nullopt;
      buffer.append(chunk, *n);
    }
    auto [requestCtx, done] = WithTimeout(ctx, *clock, kRequestTimeout);
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > http::kMaxHead) return Refusal{431, "request head too large"};
      const auto n = stream.Read(requestCtx, chunk);
      if (!n) {
        if (ctx.Done()) return std::nullopt;
        return Refusal{408, "request timeout"};
      }
      if (*n == 0) return std::nullopt;
      buffer.append(chunk, *n);
    }
    if (end + 2 > http::kMaxHead) return Refusal{431, "request head too large"};
    const auto refusal = http::ParseHead(std::string_view(buffer).substr(0, end + 2), request);
    buffer.erase(0, end + 4);
    if (refusal) request = http::Request{};
    return refusal;
  }

  // The gate's refusal of `request`, logged.
  std::optional<Answer> Gate(const http::Request& request) const {
    const auto refusal =
        Check(FactsOf(request), GateKeys{.port = port, .secret = secret, .operations = &options.operations});
    if (!refusal) return std::nullopt;
    // Only the method: the path and headers are the requester's to choose, and the session's header
    // is the secret.
    options.logger.Printf("bridge: refused a {} request ({} {})", request.method, refusal->status, refusal->reason);
    return ErrorAnswer(refusal->status, refusal->reason);
  }

  // Answers a request the gate let through, reading its body; `bodyRead` once all of it has been.
  Answer Handle(platform::TcpStream& stream, std::string& buffer, const http::Request& request, bool& bodyRead) {
    if (request.method == "GET") return ServeFile(request.Path());
    // The gate lets only calls of known operations through with a body, of at most kMaxBody bytes.
    auto [requestCtx, done] = WithTimeout(ctx, *clock, kRequestTimeout);
    char chunk[8192];
    while (buffer.size() < request.contentLength) {
      const auto n = stream.Read(requestCtx, chunk);
      if (!n) return ErrorAnswer(408, "request timeout");
      if (*n == 0) return ErrorAnswer(400, "the body ended before its length");
      buffer.append(chunk, *n);
    }
    const std::string body = buffer.substr(0, request.contentLength);
    buffer.erase(0, request.contentLength);
    bodyRead = true;
    return Call(request.Path(), body);
  }

  Answer ServeFile(std::string_view path) const {
    const std::string_view name = path == "/" ? std::string_view("index.html") : path.substr(1);
    const auto data = FindResource(options.files, name);
    if (!data) return ErrorAnswer(404, "not found");
    return Answer{.type = ContentType(name), .bytes = *data};
  }

  Answer Call(std::string_view path, const std::string& body) const {
    const std::string_view name = path.substr(kOperationPrefix.size());
    const auto operation = options.operations.find(name);  // the gate let only known names through
    json::Json args = json::Json::array();
    if (!body.empty()) {
      auto parsed = json::Parse(body);
      if (!parsed || !parsed->is_array()) return ErrorAnswer(400, "the body must be a JSON array of arguments");
      args = std::move(*parsed);
    }
    auto answer = operation->second(args);
    if (!answer) {
      options.logger.Printf("bridge: {}: {}", name, answer.error().Text());
      return ErrorAnswer(400, answer.error().Text());
    }
    return Answer{.body = json::Dump(*answer)};
  }

  // An event stream has no length: its end is the connection's.
  void StreamEvents(platform::TcpStream& stream) {
    auto events = streams.Open();
    Headers headers = kSecurityHeaders;
    headers.emplace_back("Content-Type", "text/event-stream");
    headers.emplace_back("Connection", "close");
    std::optional<std::string> next = http::ResponseHead(200, headers);
    while (next) {
      auto [writeCtx, done] = WithTimeout(ctx, *clock, kWriteTimeout);
      if (!stream.WriteAll(writeCtx, *next)) break;
      next = streams.Next(*events, options.keepAlive);
    }
    streams.Remove(events);
  }

  // Closes after the answer has gone: closing with unread bytes from the client would reset the
  // connection, which can destroy the answer before the client reads it.
  void Linger(platform::TcpStream& stream) {
    if (!stream.ShutdownWrite()) return;
    auto [drainCtx, done] = WithTimeout(ctx, *clock, 2s);
    (void)stream.DrainUntilClosed(drainCtx, 200ms);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto random = platform::RandomBytes(kSecretBytes);
  if (!random) return Error::Wrap("bridge secret", random.error());
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  if (!listener) return Error::Wrap("bridge", listener.error());
  if (auto s = listener->SetBacklog(kBacklog); !s) return Error::Wrap("bridge", s.error());

  auto impl = std::make_unique<Impl>(std::move(*listener));
  impl->options = std::move(options);
  impl->clock = impl->options.clock != nullptr ? impl->options.clock : &Clock::System();
  impl->secret = Base64URL(*random);
  impl->port = impl->listener.port();
  std::tie(impl->ctx, impl->cancel) = WithCancel(Context::Background());
  try {
    impl->acceptor = std::thread([&impl = *impl] { impl.AcceptLoop(); });
  } catch (const std::system_error& e) {
    return Error::FromErrorCode("bridge", e.code());
  }
  impl->options.logger.Printf("bridge: serving the page on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

std::string Server::LaunchAddress() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/#" + impl_->secret;
}

void Server::Emit(std::string_view event, const json::Json& data) {
  impl_->streams.Send("event: " + std::string(event) + "\ndata: " + json::Dump(data) + "\n\n");
}

}  // namespace orbika::desktop::bridge
