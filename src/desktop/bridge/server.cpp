#include "desktop/bridge/server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "base/base64.h"
#include "desktop/bridge/event_streams.h"
#include "desktop/bridge/gate.h"
#include "platform/random.h"
#include "platform/tcp.h"

namespace orbika::desktop::bridge {
namespace {

constexpr std::size_t kSecretBytes = 32;
// Room for 20 calls at once besides the event streams, with a few threads to spare for the idle
// connections a browser keeps open.
constexpr std::size_t kThreads = 24 + EventStreams::kMaxStreams;
// The library's queue of five would drop a burst of connections.
constexpr int kBacklog = 64;
constexpr const char* kJson = "application/json; charset=utf-8";

// The library's server with its listening socket in reach.
class HttpServer : public httplib::Server {
 public:
  std::intptr_t ListeningSocket() const { return static_cast<std::intptr_t>(svr_sock_.load()); }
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

std::optional<std::string_view> Header(const httplib::Request& req, std::string_view name) {
  const auto it = req.headers.find(std::string(name));
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
}

RequestFacts FactsOf(const httplib::Request& req) {
  RequestFacts facts{
      .method = req.method,
      .path = req.path,
      .host = Header(req, "Host"),
      .origin = Header(req, "Origin"),
      .fetchSite = Header(req, "Sec-Fetch-Site"),
      .session = Header(req, kSessionHeader),
  };
  // A length that does not parse is left to the server, which refuses the request when it reads it.
  if (const auto length = Header(req, "Content-Length")) {
    std::from_chars(length->data(), length->data() + length->size(), facts.contentLength);
  }
  return facts;
}

void Answer(httplib::Response& res, int status, std::string_view error) {
  res.status = status;
  res.set_content(json::Dump(json::Json{{"error", error}}), kJson);
}

}  // namespace

struct Server::Impl {
  Options options;
  std::string secret;
  int port = -1;
  HttpServer http;
  EventStreams streams;
  std::thread listener;
  std::atomic<bool> listenerEnded{false};

  ~Impl() {
    streams.CloseAll();
    if (listener.joinable()) {
      http.stop();
      listener.join();
    }
  }

  httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res) const {
    const auto refusal =
        Check(FactsOf(req), GateKeys{.port = port, .secret = secret, .operations = &options.operations});
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    // Only the method: the path and headers are the requester's to choose, and the session's header
    // is the secret.
    options.logger.Printf("bridge: refused a {} request ({} {})", req.method, refusal->status, refusal->reason);
    Answer(res, refusal->status, refusal->reason);
    return httplib::Server::HandlerResponse::Handled;
  }

  void ServeFile(const httplib::Request& req, httplib::Response& res) const {
    const std::string_view name =
        req.path == "/" ? std::string_view("index.html") : std::string_view(req.path).substr(1);
    const auto data = FindResource(options.files, name);
    if (!data) return Answer(res, 404, "not found");
    res.set_content(reinterpret_cast<const char*>(data->data()), data->size(), std::string(ContentType(name)));
  }

  void Call(const httplib::Request& req, httplib::Response& res) const {
    const std::string_view name = std::string_view(req.path).substr(kOperationPrefix.size());
    const auto operation = options.operations.find(name);  // the gate let only known names through
    json::Json args = json::Json::array();
    if (!req.body.empty()) {
      auto parsed = json::Parse(req.body);
      if (!parsed || !parsed->is_array()) return Answer(res, 400, "the body must be a JSON array of arguments");
      args = std::move(*parsed);
    }
    auto answer = operation->second(args);
    if (!answer) {
      options.logger.Printf("bridge: {}: {}", name, answer.error().Text());
      return Answer(res, 400, answer.error().Text());
    }
    res.set_content(json::Dump(*answer), kJson);
  }

  void OpenEvents(httplib::Response& res) {
    auto stream = streams.Open();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          const auto next = streams.Next(*stream, options.keepAlive);
          if (!next) {
            sink.done();
            return true;
          }
          return sink.write(next->data(), next->size());
        },
        [this, stream](bool) { streams.Remove(stream); });
  }

  void Configure() {
    http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // An answer goes out as two writes, headers then body; with Nagle's algorithm the body would wait
    // for the client's delayed acknowledgement of the headers, some 40 ms on every call.
    http.set_tcp_nodelay(true);
    http.set_default_headers({
        {"Content-Security-Policy",
         "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    // The gate refuses a declared length over the limit; this catches a chunked body.
    http.set_payload_max_length(kMaxBody);
    http.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Gate(req, res); });
    // The server's own refusals (a malformed request, a body too large) answer like the gate's.
    http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      Answer(res, res.status, res.status == 413 ? "body too large" : "bad request");
      return httplib::Server::HandlerResponse::Handled;
    }));
    http.Get(std::string(kEventsPath), [this](const httplib::Request&, httplib::Response& res) { OpenEvents(res); });
    http.Post(std::string(kOperationPrefix) + ".+",
              [this](const httplib::Request& req, httplib::Response& res) { Call(req, res); });
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { ServeFile(req, res); });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto random = platform::RandomBytes(kSecretBytes);
  if (!random) return Error::Wrap("bridge secret", random.error());

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->secret = Base64URL(*random);
  impl->Configure();
  impl->port = impl->http.bind_to_any_port("127.0.0.1");
  if (impl->port < 0) return Error::New("bridge: cannot listen on 127.0.0.1");
  if (auto s = platform::SetListenBacklog(impl->http.ListeningSocket(), kBacklog); !s) {
    return Error::Wrap("bridge", s.error());
  }
  impl->listener = std::thread([&impl = *impl] {
    impl.http.listen_after_bind();
    impl.listenerEnded = true;
  });
  // Stopping the server before it runs would leave it running for good.
  while (!impl->http.is_running()) {
    if (impl->listenerEnded) return Error::New("bridge: the server did not start");
    std::this_thread::yield();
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
