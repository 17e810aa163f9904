/*
 * Runs an in-memory HTTP server on loopback that plays the service side for tests. httplib's
 * workers call Handle, which records the request, gets a reply from Answer under the mutex, waits
 * out its delay, then sends it or cuts the connection. Answer tries scripted replies first, then
 * authentication, then Default, which reads and changes the shared state. Tests script, change and
 * read that state under the same mutex, and `changed` wakes delayed handlers and WaitFor. The
 * constructor returns once the server is listening; the destructor ends delays and connections
 * before it joins the thread.
 */
#include "fake_service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/strings.h"

namespace orbika::testing {
namespace {

using json::Json;

constexpr std::string_view kPair = "/api/print-agent/pair";

// The address family decides which layout the bytes have. Other sockets, such as Unix ones, give
// -1, which equals no real port.
int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

// Shuts down the server side of connections accepted on `localPort`: all of them, or the one
// from `peerPort`. httplib does not hand its sockets to handlers, so they are found among the
// process's descriptors by their addresses; only a listening port's accepted sockets have it as
// their local port.
void ShutdownConnections(int localPort, std::optional<int> peerPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, "." and ".." (atoi gives 0 for both) and the descriptor this
    // directory is read through.
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
    // Fails for a listening socket, which has no peer, so the server's own listener is left alone.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (PortOf(local) != localPort) continue;
    // A match is shut down but not closed: httplib still owns the descriptor and closes it itself,
    // and a second close could hit a number already reused.
    if (peerPort && PortOf(peer) != *peerPort) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
  ::closedir(dir);
}

// "POST /a" must match in both parts, while "/a" has no space, so its method is not looked at. The
// path is compared whole: "/a" does not match "/a/b".
bool RouteMatches(std::string_view route, std::string_view method, std::string_view path) {
  if (const auto space = route.find(' '); space != route.npos) {
    if (route.substr(0, space) != method) return false;
    route.remove_prefix(space + 1);
  }
  return route == path;
}

// Gives an empty string when the body is no object, the member is missing or it holds another
// type, so callers need not check the body first.
std::string Text(const Json& body, const char* key) {
  const auto it = body.is_object() ? body.find(key) : body.end();
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Reply NotFound(std::string_view what) {
  return Reply::Json(404, {{"code", "not_found"}, {"message", std::string(what) + " not found"}});
}

// Copies the members of `from` named in `keys` into `to`.
void CopyMembers(const Json& from, Json& to, const std::vector<std::string>& keys) {
  if (!from.is_object()) return;
  for (const auto& key : keys) {
    if (from.contains(key)) to[key] = from[key];
  }
}

// An item without an id compares as null and so never matches. The iterator points into `list` and
// is good only until the list changes.
Json::iterator FindByID(Json& list, std::int64_t id) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->is_object() && it->value("id", Json()) == Json(id)) return it;
  }
  return list.end();
}

// One more than the largest id in `list`, so ids set by a test never collide with new ones.
std::int64_t NextID(const Json& list) {
  std::int64_t largest = 0;
  if (list.is_array()) {
    for (const auto& item : list) {
      const auto id = item.is_object() ? item.find("id") : item.end();
      if (id != item.end() && id->is_number_integer()) largest = std::max(largest, id->get<std::int64_t>());
    }
  }
  return largest + 1;
}

// Settings reads these with a "pay_" prefix ("pay_provider" gives "provider") and Terminals reads
// them as they are, so a member added here reaches both.
const std::vector<std::string> kTerminalMembers = {"provider",     "name",     "transport", "address",   "terminal_id",
                                                   "exchange_dir", "cli_path", "cli_args",  "print_slip"};

}  // namespace

Reply Reply::Json(int status, const json::Json& body) {
  Reply r;
  r.status = status;
  r.body = json::Dump(body);
  return r;
}

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

// The cleared content type is what tells Handle to set no content at all.
Reply Reply::Empty(int status) {
  Reply r;
  r.status = status;
  r.contentType.clear();
  return r;
}

// Status and body keep their defaults but are not sent, since Handle checks hangUp first.
Reply Reply::HangUp() {
  Reply r;
  r.hangUp = true;
  return r;
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return true;
  }
  return false;
}

// Returns the first match when a header was sent more than once. HasHeader tells an absent header
// from an empty one.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

// Parses again on each call; a body that does not parse gives null rather than an error.
json::Json RecordedRequest::Json() const {
  auto parsed = json::Parse(body);
  return parsed ? std::move(*parsed) : json::Json();
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  // Guards the members below. `port` is set before the thread starts and stays the same
  // afterwards, so it is read without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request was recorded, listening began, or stopping
  bool listening = false;
  bool stopping = false;
  std::size_t delaysEnded = 0;  // counts EndDelays calls
  // A vector keeps the order in which routes were first scripted: when "/a" and "POST /a" both
  // match and have replies, the one scripted first answers. The same holds for `stuck`.
  std::vector<std::pair<std::string, std::deque<Reply>>> queued;
  std::vector<std::pair<std::string, Reply>> stuck;
  std::string token{kToken};
  bool revoked = false;
  Json config = {{"printer", ""},           {"paper_width", 80},        {"poll_seconds", 2},
                 {"heartbeat_seconds", 20}, {"printing_enabled", true}, {"payments_enabled", false}};
  Json printers = Json::array();
  Json venue = {{"name", "Test Venue"}, {"logo_url", ""}};
  std::deque<Json> jobs;
  std::deque<Json> operations;
  std::int64_t lastJobID = 0;
  std::int64_t operationsQueued = 0;
  std::vector<RecordedRequest> requests;

  void Handle(const httplib::Request& req, httplib::Response& res);
  Reply Answer(const RecordedRequest& r);   // under mu
  Reply Default(const RecordedRequest& r);  // under mu
  Reply Settings(const Json& body);
  Reply Printers(const std::string& method, std::optional<std::int64_t> id, const Json& body);
  Reply Terminals(const std::string& method, std::optional<std::int64_t> id, const Json& body);
  Reply QueueFromOutside(const std::string& path, Json body);
  std::optional<RecordedRequest> Nth(std::string_view route, std::size_t count) const;
};

// Runs on an httplib worker thread. Recording and answering happen under one hold of mu, so the
// order of `requests` is also the order in which they took replies and changed the state.
void FakeService::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record{req.method, req.path, {}, req.body, req.remote_port, req.target};
  for (const auto& [key, value] : req.headers) {
    // httplib adds the socket's addresses as pseudo-headers; they were never sent.
    if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
    record.headers.emplace_back(key, value);
  }

  Reply reply;
  {
    std::unique_lock lock(mu);
    requests.push_back(record);
    reply = Answer(record);
    // Wakes WaitFor before the delay begins, so a test can see a request whose reply is still held
    // back.
    changed.notify_all();
    // EndDelays raises the count, so comparing it with this copy ends the delays under way without
    // touching later ones. The wait lets go of mu, so other requests are answered meanwhile.
    const std::size_t ended = delaysEnded;
    if (reply.delay.count() > 0) {
      changed.wait_for(lock, reply.delay, [&] { return stopping || delaysEnded != ended; });
    }
    if (stopping) reply.hangUp = true;
  }
  if (reply.hangUp) {
    // The client's port picks out this one connection. httplib may still try to write a response
    // after the return, but the socket is already shut down.
    ShutdownConnections(port, req.remote_port);
    return;
  }
  res.status = reply.status;
  for (const auto& [key, value] : reply.headers) res.set_header(key, value);
  if (!reply.contentType.empty()) res.set_content(reply.body, reply.contentType.c_str());
}

Reply FakeService::Impl::Answer(const RecordedRequest& r) {
  for (auto& [route, replies] : queued) {
    // A used-up queue stays in the list without replies, so the search passes over it to other
    // routes and then to the stuck ones.
    if (!replies.empty() && RouteMatches(route, r.method, r.path)) {
      Reply reply = std::move(replies.front());
      replies.pop_front();
      return reply;
    }
  }
  for (const auto& [route, reply] : stuck) {
    if (RouteMatches(route, r.method, r.path)) return reply;
  }
  if (r.method == "POST" && (r.path == "/fake/jobs" || r.path == "/fake/operations")) {
    return QueueFromOutside(r.path, r.Json());
  }
  if (r.path.starts_with("/api/") && r.path != kPair) {
    if (revoked) return Reply::Json(401, {{"code", "revoked"}});
    // An empty token turns this check off, while the revoked check above still applies.
    if (!token.empty() && r.Header("Authorization") != "Bearer " + token) {
      return Reply::Json(401, {{"code", "unauthorized"}, {"message", "invalid device token"}});
    }
  }
  return Default(r);
}

// Exact paths and patterns both have to fit the whole path: "/api/print-agent/printers/7" fits
// kItem, the same with "/x" after it does not. The patterns are static so that they are built once
// and not for each request.
Reply FakeService::Impl::Default(const RecordedRequest& r) {
  static const std::regex kItem(R"(/api/print-agent/(printers|payment-terminals)/(\d+))");
  static const std::regex kAck(R"(/api/print-agent/jobs/(\d+)/ack)");
  static const std::regex kResult(R"(/api/payment-agent/operations/([^/]+)/result)");
  const Json ok = {{"ok", true}};
  const Json body = r.Json();
  const std::string& m = r.method;
  const std::string& p = r.path;

  if (m == "POST" && p == kPair) {
    const Json device = {{"id", 1}, {"name", Text(body, "name")}};
    // With no token required the client still gets one, kToken; otherwise it gets the token that
    // Answer asks for from then on.
    return Reply::Json(200, {{"token", token.empty() ? std::string(kToken) : token},
                             {"device", device},
                             {"venue", venue},
                             {"config", config}});
  }
  if (m == "POST" && p == "/api/print-agent/heartbeat") {
    return Reply::Json(200, {{"config", config}, {"printers", printers}, {"venue", venue}});
  }
  if (m == "POST" && p == "/api/print-agent/settings") return Settings(body);
  if (p == "/api/print-agent/printers") return Printers(m, std::nullopt, body);
  if (p == "/api/print-agent/payment-terminals") return Terminals(m, std::nullopt, body);
  std::smatch match;
  if (std::regex_match(p, match, kItem)) {
    const std::int64_t id = std::stoll(match[2].str());
    return match[1] == "printers" ? Printers(m, id, body) : Terminals(m, id, body);
  }
  if (m == "GET" && p == "/api/print-agent/jobs/next") {
    if (jobs.empty()) return Reply::Empty(204);
    // The reply copies the job before pop_front destroys it. A job is handed out once, and nothing
    // puts it back if no ack follows.
    Reply reply = Reply::Json(200, {{"job", jobs.front()}});
    jobs.pop_front();
    return reply;
  }
  if (m == "GET" && p == "/api/payment-agent/operations/next") {
    if (operations.empty()) return Reply::Empty(204);
    Reply reply = Reply::Json(200, {{"operation", operations.front()}});
    operations.pop_front();
    return reply;
  }
  const bool simple = p == "/api/print-agent/goodbye" || p == "/api/print-agent/unpair" || std::regex_match(p, kAck) ||
                      std::regex_match(p, kResult);
  // These change no state: an ack, result, goodbye or unpair is only recorded, for a test to find
  // with Requests or WaitFor.
  if (m == "POST" && simple) return Reply::Json(200, ok);
  return NotFound("endpoint");
}

Reply FakeService::Impl::Settings(const Json& body) {
  CopyMembers(body, config, {"printer", "paper_width", "printing_enabled", "payments_enabled"});
  // Only a literal true clears the terminals, and it wins over a pay_provider in the same body.
  if (body.is_object() && body.value("pay_clear", Json()) == Json(true)) {
    config.erase("payment_terminal");
    config.erase("payment_terminals");
  } else if (body.is_object() && body.contains("pay_provider")) {
    // The id is worked out from the old list before that list is replaced, so with terminal 3
    // configured the new one gets 4.
    Json terminal = {{"id", NextID(config.value("payment_terminals", Json()))}};
    // Members the body lacks are stored as null here, unlike in Terminals, where CopyMembers
    // leaves them out.
    for (const auto& key : kTerminalMembers) terminal[key] = body.value("pay_" + key, Json());
    terminal["enabled"] = true;
    terminal["payments_enabled"] = true;
    config["payment_terminal"] = terminal;
    config["payment_terminals"] = Json::array({terminal});
  }
  return Reply::Json(200, {{"config", config}});
}

Reply FakeService::Impl::Printers(const std::string& method, std::optional<std::int64_t> id, const Json& body) {
  if (!printers.is_array()) printers = Json::array();
  // A plain GET of the list passes all the branches and reaches the shared answer at the end; a
  // method that does not fit, such as GET with an id, gets 404.
  if (!id && method == "POST") {
    printers.push_back({{"id", NextID(printers)},
                        {"name", Text(body, "system_name")},
                        {"system_name", Text(body, "system_name")},
                        {"purpose", Text(body, "purpose")},
                        {"paper_width", body.value("paper_width", Json(80))},
                        {"auto_print", false},
                        {"open_drawer", false}});
  } else if (id && (method == "PUT" || method == "DELETE")) {
    const auto it = FindByID(printers, *id);
    if (it == printers.end()) return NotFound("printer");
    // Only these members can be changed; others in the body are ignored without an error.
    if (method == "PUT") CopyMembers(body, *it, {"purpose", "paper_width", "auto_print"});
    if (method == "DELETE") printers.erase(it);
  } else if (id || method != "GET") {
    return NotFound("endpoint");
  }
  return Reply::Json(200, {{"printers", printers}, {"config", config}});
}

Reply FakeService::Impl::Terminals(const std::string& method, std::optional<std::int64_t> id, const Json& body) {
  // operator[] adds a null member when the settings have none, and the check below makes it an
  // array. `list` refers into config, so each change to it also shows in the config sent back.
  Json& list = config["payment_terminals"];
  if (!list.is_array()) list = Json::array();
  if (!id && method == "POST") {
    Json terminal = {{"id", NextID(list)}};
    CopyMembers(body, terminal, kTerminalMembers);
    terminal["enabled"] = true;
    terminal["payments_enabled"] = true;
    list.push_back(std::move(terminal));
  } else if (id && (method == "PUT" || method == "DELETE")) {
    const auto it = FindByID(list, *id);
    if (it == list.end()) return NotFound("terminal");
    if (method == "PUT") {
      CopyMembers(body, *it, kTerminalMembers);
      // A PUT can switch a terminal off, while a POST starts it enabled whatever its body says.
      CopyMembers(body, *it, {"enabled"});
    }
    if (method == "DELETE") list.erase(it);
  } else {
    return NotFound("endpoint");
  }
  return Reply::Json(200, {{"payment_terminals", list}, {"config", config}});
}

Reply FakeService::Impl::QueueFromOutside(const std::string& path, Json body) {
  if (!body.is_object()) return Reply::Json(400, {{"code", "bad_request"}, {"message", "a JSON object is expected"}});
  if (path == "/fake/jobs") {
    if (!body.contains("id")) body["id"] = lastJobID + 1;
    if (!body.contains("type")) body["type"] = "receipt";
    // Keeps the larger value, so a low id does not bring numbers back: after ids 10 and 4 the next
    // default is 11.
    if (body["id"].is_number_integer()) lastJobID = std::max(lastJobID, body["id"].get<std::int64_t>());
    jobs.push_back(body);
  } else {
    // The counter moves only when an id is made up, so the first two such operations are op-1 and
    // op-2, with att-op-1 and att-op-2 as their default attempts.
    if (!body.contains("id")) body["id"] = "op-" + std::to_string(++operationsQueued);
    if (!body.contains("attempt_id") && body["id"].is_string())
      body["attempt_id"] = "att-" + body["id"].get<std::string>();
    operations.push_back(body);
  }
  return Reply::Json(200, {{"id", body["id"]}});
}

// Counts from 1 in order of arrival. The caller must hold mu, as WaitFor's predicate does. The
// result is a copy, so it stays good when `requests` grows.
std::optional<RecordedRequest> FakeService::Impl::Nth(std::string_view route, std::size_t count) const {
  std::size_t seen = 0;
  for (const auto& r : requests) {
    if (RouteMatches(route, r.method, r.path) && ++seen == count) return r;
  }
  return std::nullopt;
}

FakeService::FakeService(int port) : impl_(std::make_unique<Impl>()) {
  // httplib writes without MSG_NOSIGNAL; a client that hangs up early must not kill the test.
  static std::once_flag ignoreSigpipe;
  std::call_once(ignoreSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  Impl& impl = *impl_;
  // Impl sits on the heap at a fixed address and the destructor joins the thread before it is
  // freed, so the handler can keep a reference.
  const auto handler = [&impl](const httplib::Request& req, httplib::Response& res) { impl.Handle(req, res); };
  impl.server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler).Patch(".*", handler);
  // One connection serves any number of requests, so a test can see a client reuse it.
  impl.server.set_keep_alive_max_count(1'000'000);
  impl.server.set_keep_alive_timeout(30);
  // Headers and body go out in separate writes; Nagle's algorithm would hold the body back until
  // the client's delayed acknowledgement.
  impl.server.set_tcp_nodelay(true);
  // The queue is made once the server runs, so stop() is sure to reach it.
  impl.server.new_task_queue = [&impl] {
    {
      std::lock_guard lock(impl.mu);
      impl.listening = true;
    }
    impl.changed.notify_all();
    // A connection holds one worker for as long as it is kept alive, so this also limits how many
    // connections are served at once.
    return new httplib::ThreadPool(16);
  };
  // httplib's default adds SO_REUSEPORT, with which a second service on a fixed port would share it
  // silently instead of failing.
  impl.server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (port == 0) {
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
  } else if (impl.server.bind_to_port("127.0.0.1", port)) {
    impl.port = port;
  }
  // bind_to_any_port gives a negative number on failure and a failed bind_to_port leaves `port` at
  // 0, so one test covers both. The throw has to come before the thread starts, because destroying
  // a joinable std::thread ends the process.
  if (impl.port <= 0) {
    throw std::runtime_error(port == 0 ? "fake service: cannot bind a port on 127.0.0.1"
                                       : "fake service: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  std::unique_lock lock(impl.mu);
  impl.changed.wait(lock, [&impl] { return impl.listening; });
}

void FakeService::EndDelays() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->delaysEnded;
  }
  impl_->changed.notify_all();
}

FakeService::~FakeService() {
  Impl& impl = *impl_;
  {
    // Set under mu, so a delayed handler cannot check the flag, miss the notification and then
    // sleep out its delay.
    std::lock_guard lock(impl.mu);
    impl.stopping = true;
  }
  impl.changed.notify_all();
  impl.server.stop();
  // Idle keep-alive connections would otherwise hold their worker until their time-out.
  ShutdownConnections(impl.port, std::nullopt);
  // The listening call returns only after its workers have finished, so no handler uses Impl once
  // this join is done.
  impl.thread.join();
}

std::string FakeService::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

int FakeService::Port() const { return impl_->port; }

// Queues are kept by the route's exact text, so "/a" and "GET /a" have separate ones.
void FakeService::Queue(std::string_view route, Reply reply) {
  std::lock_guard lock(impl_->mu);
  for (auto& [key, replies] : impl_->queued) {
    if (key == route) {
      replies.push_back(std::move(reply));
      return;
    }
  }
  impl_->queued.emplace_back(std::string(route), std::deque<Reply>{std::move(reply)});
}

// A later reply for the same route replaces the current one in place, so the route keeps its
// position in the search.
void FakeService::Stick(std::string_view route, Reply reply) {
  std::lock_guard lock(impl_->mu);
  for (auto& [key, current] : impl_->stuck) {
    if (key == route) {
      current = std::move(reply);
      return;
    }
  }
  impl_->stuck.emplace_back(std::string(route), std::move(reply));
}

// A handler already waiting out a delay holds its own reply and is not affected.
void FakeService::ClearScripts() {
  std::lock_guard lock(impl_->mu);
  impl_->queued.clear();
  impl_->stuck.clear();
}

void FakeService::RequireToken(std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->token = std::move(token);
}

void FakeService::SetRevoked(bool revoked) {
  std::lock_guard lock(impl_->mu);
  impl_->revoked = revoked;
}

// Replaces the whole object, terminals included; nothing is merged with the defaults.
void FakeService::SetConfig(json::Json config) {
  std::lock_guard lock(impl_->mu);
  impl_->config = std::move(config);
}

json::Json FakeService::Config() const {
  std::lock_guard lock(impl_->mu);
  return impl_->config;
}

void FakeService::SetPrinters(json::Json printers) {
  std::lock_guard lock(impl_->mu);
  impl_->printers = std::move(printers);
}

void FakeService::SetVenue(json::Json venue) {
  std::lock_guard lock(impl_->mu);
  impl_->venue = std::move(venue);
}

void FakeService::QueueJob(json::Json job) {
  std::lock_guard lock(impl_->mu);
  impl_->jobs.push_back(std::move(job));
}

void FakeService::QueueOperation(json::Json operation) {
  std::lock_guard lock(impl_->mu);
  impl_->operations.push_back(std::move(operation));
}

std::vector<RecordedRequest> FakeService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> FakeService::Requests(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> matching;
  for (const auto& r : impl_->requests) {
    if (RouteMatches(route, r.method, r.path)) matching.push_back(r);
  }
  return matching;
}

std::optional<RecordedRequest> FakeService::WaitFor(std::string_view route, std::size_t count,
                                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  std::optional<RecordedRequest> found;
  // The predicate runs under mu and once before any waiting, so requests that have already arrived
  // count. It searches again on each wake-up, because `changed` is also notified when delays end
  // or the service stops.
  impl_->changed.wait_for(lock, timeout, [&] {
    found = impl_->Nth(route, count);
    return found.has_value();
  });
  return found;
}

}  // namespace orbika::testing
