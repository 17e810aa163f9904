/*
 * Tests a loopback HTTP bridge from the inside out: the gate as a table of request facts, the
 * binding of typed functions to JSON arguments, then a running server, first through httplib and
 * then through raw bytes. The server tests share a fixture whose Start must run before a test
 * touches the server or its secret; resetting the server pointer is how a test forces shutdown.
 * One helper collects an event stream on its own thread under a mutex, and another splits raw
 * bytes into answers, keeping what is left over for the next read. Answers are compared as status,
 * headers and body, so these tests pin the wire format as well as the behaviour.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "desktop/bridge/event_streams.h"
#include "desktop/bridge/gate.h"
#include "desktop/bridge/operation.h"
#include "desktop/bridge/server.h"
#include "fake_clock.h"
#include "log_lines.h"
#include "platform/tcp.h"

namespace orbika::desktop::bridge {
namespace {

using json::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The page's files as the program embeds them.
constexpr std::string_view kIndex = "<!doctype html><title>page</title>";
constexpr std::string_view kScript = "export const x = 1;";

// Gives a view, not a copy, so the text must outlive the result; the callers pass constants with
// static storage. The size comes from the string_view, so no terminating zero is counted.
std::span<const unsigned char> Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Not constexpr, because Bytes goes through reinterpret_cast, which a constant expression does not
// allow.
const std::array<Resource, 2> kFiles{{{"index.html", Bytes(kIndex)}, {"app.js", Bytes(kScript)}}};

// Echo has one parameter of each type the binding tests check and returns them in order, so a test
// can compare result with arguments. Nothing covers the other extreme: no parameters and no return
// value.
Catalogue TinyCatalogue() {
  return {
      {"Echo", Bind([](std::string text, std::int64_t n, bool on) {
         return Json::array({text, n, on});
       })},
      {"Nothing", Bind([] {})},
  };
}

// --- The gate, as a table over the request's facts.

struct GateCase {
  const char* name;
  // A row sets only the facts it is about; the others keep the defaults of RequestFacts, so a row
  // without a session stands for a call without the secret.
  RequestFacts facts;
  int status;  // 0: let through
};

// Rows that break several rules at once pin the order of the checks. "host first" has a foreign
// host, a bad origin, a wrong method and an unknown operation, yet must give 421. An unknown
// operation without the secret gives 401, not 404, so the answer does not reveal which operations
// exist.
TEST(GateTest, ChecksEveryRequestInOrder) {
  constexpr int kPort = 4321;
  constexpr std::string_view kSecret = "s3cret-s3cret-s3cret";
  const Catalogue operations = TinyCatalogue();
  // The keys hold a pointer to the catalogue, so it has to be a named local that lives as long as
  // they do.
  const GateKeys keys{.port = kPort, .secret = kSecret, .operations = &operations};
  const std::string_view host = "127.0.0.1:4321";

  const GateCase cases[] = {
      {"page", {.method = "GET", .path = "/", .host = host}, 0},
      {"page by localhost", {.method = "GET", .path = "/app.js", .host = "localhost:4321"}, 0},
      {"page opened from the address bar", {.method = "GET", .path = "/", .host = host, .fetchSite = "none"}, 0},
      {"no host", {.method = "GET", .path = "/"}, 421},
      {"another port", {.method = "GET", .path = "/", .host = "127.0.0.1:4322"}, 421},
      {"rebound name", {.method = "GET", .path = "/", .host = "evil.example:4321"}, 421},
      {"host first", {.method = "PUT", .path = "/bridge/Nope", .host = "evil.example", .origin = "x"}, 421},
      {"own origin",
       {.method = "POST", .path = "/bridge/Echo", .host = host, .origin = "http://127.0.0.1:4321", .session = kSecret},
       0},
      {"foreign origin", {.method = "GET", .path = "/", .host = host, .origin = "http://evil.example"}, 403},
      {"origin of the other name",
       {.method = "GET", .path = "/", .host = "localhost:4321", .origin = "http://127.0.0.1:4321"},
       403},
      {"opaque origin", {.method = "GET", .path = "/", .host = host, .origin = "null"}, 403},
      {"cross-site", {.method = "GET", .path = "/", .host = host, .fetchSite = "cross-site"}, 403},
      {"same-site", {.method = "GET", .path = "/", .host = host, .fetchSite = "same-site"}, 403},
      {"same-origin call",
       {.method = "POST", .path = "/bridge/Nothing", .host = host, .fetchSite = "same-origin", .session = kSecret},
       0},
      {"call without secret", {.method = "POST", .path = "/bridge/Echo", .host = host}, 401},
      {"call with a wrong secret",
       {.method = "POST", .path = "/bridge/Echo", .host = host, .session = "s3cret-s3cret-s3creT"},
       401},
      {"call with a prefix of the secret",
       {.method = "POST", .path = "/bridge/Echo", .host = host, .session = "s3cret"},
       401},
      {"events without secret", {.method = "GET", .path = "/bridge/events", .host = host}, 401},
      {"unknown operation without secret", {.method = "POST", .path = "/bridge/Nope", .host = host}, 401},
      {"events", {.method = "GET", .path = "/bridge/events", .host = host, .session = kSecret}, 0},
      {"unknown operation", {.method = "POST", .path = "/bridge/Nope", .host = host, .session = kSecret}, 404},
      {"operation by GET", {.method = "GET", .path = "/bridge/Echo", .host = host, .session = kSecret}, 405},
      {"events by POST", {.method = "POST", .path = "/bridge/events", .host = host, .session = kSecret}, 405},
      {"page by POST", {.method = "POST", .path = "/", .host = host}, 405},
      {"largest body",
       {.method = "POST", .path = "/bridge/Echo", .host = host, .session = kSecret, .contentLength = kMaxBody},
       0},
      {"body too large",
       {.method = "POST", .path = "/bridge/Echo", .host = host, .session = kSecret, .contentLength = kMaxBody + 1},
       413},
  };
  for (const GateCase& c : cases) {
    const auto refusal = Check(c.facts, keys);
    // No refusal is mapped to 0, so a single comparison covers both passing and refused rows.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status) << c.name;
  }
}

// --- Binding operations.

TEST(BindTest, ChecksArityAndTypesNamingTheArgument) {
  // Copied into a local, because the temporary catalogue is gone at the end of this statement.
  const Operation echo = TinyCatalogue().at("Echo");
  // 9223372036854775807 is the largest signed 64-bit value and must survive unchanged; one more is
  // still an integer to JSON but gets its own error. 1.0 is refused although its value is whole,
  // so the kind of JSON number decides. An object is reported as a wrong count of arguments, and
  // arguments are numbered from 1.
  const struct {
    const char* args;
    const char* error;  // empty: succeeds
  } cases[] = {
      {R"(["a", 9223372036854775807, true])", ""},
      {R"(["a", -5, false])", ""},
      {R"(["a", 1])", "expected 3 arguments"},
      {R"(["a", 1, true, 4])", "expected 3 arguments"},
      {R"({"text": "a"})", "expected 3 arguments"},
      {R"([1, 1, true])", "argument 1 must be a string"},
      {R"(["a", 1.5, true])", "argument 2 must be an integer"},
      {R"(["a", 1.0, true])", "argument 2 must be an integer"},
      {R"(["a", "1", true])", "argument 2 must be an integer"},
      {R"(["a", 9223372036854775808, true])", "argument 2 must be a 64-bit integer"},
      {R"(["a", 1, 1])", "argument 3 must be a boolean"},
      {R"(["a", 1, null])", "argument 3 must be a boolean"},
  };
  for (const auto& c : cases) {
    // Each row's args must be valid JSON, since the parse result is dereferenced without a check.
    const auto result = echo(*json::Parse(c.args));
    if (*c.error == '\0') {
      ASSERT_TRUE(result) << c.args;
      // Compared as JSON values, so the spacing in the row's text plays no part.
      EXPECT_EQ(*result, *json::Parse(c.args)) << c.args;
    } else {
      ASSERT_FALSE(result) << c.args;
      EXPECT_EQ(result.error().Text(), c.error) << c.args;
    }
  }
  const auto nothing = TinyCatalogue().at("Nothing")(Json::array());
  ASSERT_TRUE(nothing);
  // A function that returns nothing yields a successful result holding JSON null, which keeps it
  // distinct from an error.
  EXPECT_TRUE(nothing->is_null());
}

// --- The server on loopback.

std::string SecretOf(const Server& server) {
  const std::string address = server.LaunchAddress();
  // Takes what follows the '#': ".../#abc" gives "abc". The secret travels in the fragment, which
  // browsers do not send in requests.
  return address.substr(address.find('#') + 1);
}

// Tests set their own pace: some restart the server for a second secret, others destroy it early
// to watch its shutdown. For that reason the server starts in an explicit call and not in SetUp.
class BridgeServerTest : public ::testing::Test {
 protected:
  // The default interval of 15 seconds keeps keep-alive comments out of most tests; the streaming
  // test passes 5 ms to see one quickly. Only the timeout test hands in the fake clock.
  void Start(std::chrono::milliseconds keepAlive = std::chrono::milliseconds(15000), Clock* clock = nullptr) {
    auto started = Server::Start(Options{.files = kFiles,
                                         .operations = TinyCatalogue(),
                                         .logger = log.logger(),
                                         .keepAlive = keepAlive,
                                         .clock = clock});
    ASSERT_TRUE(started) << started.error().Text();
    server = std::move(*started);
    // Read anew at each start, since another server has another secret; Session picks up the new
    // value from here.
    secret = SecretOf(*server);
  }

  // A new client on each call, so tests and threads do not share a connection. The port is asked
  // of the running server because the options do not set one.
  httplib::Client Client() const { return httplib::Client("127.0.0.1", server->Port()); }
  // Holds exactly one entry, which lets table rows merge it with other headers through
  // *Session().begin().
  httplib::Headers Session() const { return {{std::string(kSessionHeader), secret}}; }

  // Declared before the server and so destroyed after it: the server can log until its last
  // moment.
  testing::LogLines log;
  testing::FakeClock clock;  // outlives the server, whose threads may wait on it
  // Held by pointer so that a test can end the server while its streams, readers and log still
  // exist.
  std::unique_ptr<Server> server;
  std::string secret;
};

// Reads an event stream on its own thread until the server ends it or the reader goes.
class EventReader {
 public:
  EventReader(int port, const std::string& secret) : client_("127.0.0.1", port) {
    // Has to be longer than the 15-second keep-alive interval, or a quiet stream would end as a
    // read timeout on the client's side.
    client_.set_read_timeout(std::chrono::seconds(60));
    // Started in the constructor's body, when the mutex, condition and text already exist. The
    // secret is captured by value because the thread outlives the constructor's reference
    // parameter.
    ended_ = std::async(std::launch::async, [this, secret] {
      const auto res = client_.Get(std::string(kEventsPath), {{std::string(kSessionHeader), secret}},
                                   [this](const char* data, std::size_t size) {
                                     // This callback runs on the reader's thread while the test
                                     // thread searches the text, so both go through the mutex.
                                     std::lock_guard lock(mu_);
                                     text_.append(data, size);
                                     arrived_.notify_all();
                                     // Returning false would make httplib cancel the request.
                                     return true;
                                   });
      // A transport failure becomes -1, so a test that expects 200 can tell a completed response
      // from a broken one.
      return res ? res->status : -1;
    });
  }
  ~EventReader() {
    // The order counts: stopping the client makes the blocked request return, and only then can
    // the wait finish. Without the wait, the thread could still use members that are being
    // destroyed.
    client_.stop();
    ended_.wait();
  }

  // Whether `needle` arrives within a bound no passing test comes near.
  bool WaitFor(std::string_view needle) {
    std::unique_lock lock(mu_);
    // Searches all text received so far, so a needle that came before the call, or was split over
    // several chunks, is found too.
    return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return text_.find(needle) != text_.npos; });
  }
  std::string Text() {
    // Hands out a copy made under the lock, as the reader's thread may append at any time.
    std::lock_guard lock(mu_);
    return text_;
  }
  // The status of the ended stream, or nullopt while it is open after a bound no passing test comes near.
  std::optional<int> WaitEnded() {
    if (ended_.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    return ended_.get();
  }

 private:
  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::string text_;
  // Shared rather than a plain future because WaitEnded calls get() and the destructor waits
  // afterwards; a plain future would be invalid by then.
  std::shared_future<int> ended_;
};

// Emits until `reader` has seen an event, so that its stream is known to be open.
void WaitUntilOpen(Server& server, EventReader& reader) {
  // One Emit could come before the server has registered the stream, so it is repeated: up to 200
  // rounds of 50 ms, about 10 seconds. Streams opened earlier receive these events too.
  for (int i = 0; i < 200 && reader.Text().find("event: navigate") == std::string::npos; ++i) {
    server.Emit("navigate", "home");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop may stop when just the first part of the event has come, so this waits for the
  // complete frame. It also pins the format: the payload is JSON, hence the quotes around home.
  ASSERT_TRUE(reader.WaitFor("event: navigate\ndata: \"home\"\n\n"));
}

// 32 bytes are 256 bits; at 6 bits a character that makes 42 full characters and one for the last
// 4 bits, 43 in all.
TEST_F(BridgeServerTest, LaunchAddressCarriesAFreshSecretOfThirtyTwoBytes) {
  Start();
  EXPECT_EQ(server->LaunchAddress(), "http://127.0.0.1:" + std::to_string(server->Port()) + "/#" + secret);
  // 32 bytes in URL-safe base64 without padding.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9_-]{43}"))) << secret;
  // Saved first, because the second Start overwrites the member.
  const std::string first = secret;
  server.reset();
  Start();
  EXPECT_NE(secret, first);
}

TEST_F(BridgeServerTest, ServesThePageWithStrictHeaders) {
  Start();
  auto client = Client();
  const auto page = client.Get("/");
  const auto script = client.Get("/app.js");
  const auto missing = client.Get("/missing.js");
  // Guards the value() calls below, which need a response to be present.
  ASSERT_TRUE(page && script && missing);

  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, kIndex);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(script->body, kScript);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(missing->status, 404);

  // Sent without the session header, to get an answer from the gate itself.
  const auto unauthorised = client.Post("/bridge/Nothing", "[]", "application/json");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  // A served file, a missing file and a refusal are checked alike, so the headers must not depend
  // on how the answer came about.
  for (const httplib::Response* res : {&page.value(), &missing.value(), &unauthorised.value()}) {
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    // Without these headers a browser does not let scripts of another origin read the answers.
    for (const auto& [name, value] : res->headers) EXPECT_THAT(name, Not(HasSubstr("Access-Control"))) << name;
  }
}

TEST_F(BridgeServerTest, AnswersCallsAndRefusesOverTheWire) {
  Start();
  const std::string port = std::to_string(server->Port());
  // Repeats the gate's main rules through real HTTP and adds what only the full path shows: an
  // empty body counts as no arguments, answers are compact JSON with UTF-8 left unescaped, and
  // errors of the operation arrive as 400 with their text.
  const struct {
    const char* name;
    const char* method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string answer;  // checked when not empty
  } cases[] = {
      {"echo", "POST", "/bridge/Echo", Session(), R"(["ü", -3, true])", 200, R"(["ü",-3,true])"},
      {"nothing", "POST", "/bridge/Nothing", Session(), "", 200, "null"},
      {"by localhost",
       "POST",
       "/bridge/Nothing",
       {{"Host", "localhost:" + port}, *Session().begin()},
       "[]",
       200,
       "null"},
      {"own origin",
       "POST",
       "/bridge/Nothing",
       {{"Origin", "http://127.0.0.1:" + port}, {"Sec-Fetch-Site", "same-origin"}, *Session().begin()},
       "[]",
       200,
       "null"},
      {"wrong arity", "POST", "/bridge/Echo", Session(), R"(["a"])", 400, R"({"error":"expected 3 arguments"})"},
      {"wrong type", "POST", "/bridge/Echo", Session(), R"(["a", true, true])", 400,
       R"({"error":"argument 2 must be an integer"})"},
      {"not an array", "POST", "/bridge/Nothing", Session(), R"({})", 400, ""},
      {"not JSON", "POST", "/bridge/Nothing", Session(), "[", 400, ""},
      {"another port", "POST", "/bridge/Nothing", {{"Host", "127.0.0.1:1"}, *Session().begin()}, "[]", 421, ""},
      {"evil origin",
       "POST",
       "/bridge/Nothing",
       {{"Origin", "http://evil.example"}, *Session().begin()},
       "[]",
       403,
       ""},
      {"cross-site", "GET", "/", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, ""},
      {"wrong secret", "POST", "/bridge/Nothing", {{std::string(kSessionHeader), secret + "x"}}, "[]", 401, ""},
      {"unknown operation", "POST", "/bridge/Nope", Session(), "[]", 404, ""},
      {"GET on an operation", "GET", "/bridge/Nothing", Session(), "", 405, ""},
      // Refused on the declared length, before the body is read.
      {"body too large",
       "POST",
       "/bridge/Echo",
       {{"Content-Length", std::to_string(kMaxBody + 1)}, *Session().begin()},
       "[]",
       413,
       ""},
  };
  for (const auto& c : cases) {
    // A fresh connection for each row, so a refusal that closes one cannot disturb the next.
    auto client = Client();
    // Whatever is not "GET" is sent as POST, and a GET row's body is ignored.
    const auto res = std::string_view(c.method) == "GET" ? client.Get(c.path, c.headers)
                                                         : client.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << c.name << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.name;
    if (!c.answer.empty()) {
      EXPECT_EQ(res->body, c.answer) << c.name;
    }
    if (c.status != 200) {
      // Applies to the rows with an empty answer as well: each refusal must still be JSON with an
      // "error" member.
      EXPECT_TRUE(json::Parse(res->body)->contains("error")) << c.name << ": " << res->body;
    }
  }
}

TEST_F(BridgeServerTest, StreamsEventsWithKeepAliveComments) {
  Start(std::chrono::milliseconds(5));
  EventReader reader(server->Port(), secret);
  // Seeing a comment proves that the stream is open, so the single Emit that follows cannot come
  // too early.
  ASSERT_TRUE(reader.WaitFor(": keep-alive\n\n"));
  // The value holds a line feed and quotes on purpose. JSON escapes them, so the data stays on one
  // line; a raw line feed would end the field in the event-stream format.
  server->Emit("state", Json{{"paired", true}, {"venue", "Café\n\"A\""}});
  ASSERT_TRUE(reader.WaitFor("event: state\ndata: {\"paired\":true,\"venue\":\"Café\\n\\\"A\\\"\"}\n\n"))
      << reader.Text();
}

TEST_F(BridgeServerTest, EndsTheOldestStreamWhenOneTooManyOpens) {
  Start();
  std::vector<std::unique_ptr<EventReader>> readers;
  for (std::size_t i = 0; i < EventStreams::kMaxStreams; ++i) {
    readers.push_back(std::make_unique<EventReader>(server->Port(), secret));
    // Waiting for each stream before opening the next fixes their order, which makes
    // readers.front() the oldest.
    WaitUntilOpen(*server, *readers.back());
  }
  EventReader newest(server->Port(), secret);
  WaitUntilOpen(*server, newest);
  EXPECT_EQ(readers.front()->WaitEnded(), 200);

  // The others stay open, and calls still find a thread.
  auto client = Client();
  const auto res = client.Post("/bridge/Nothing", Session(), "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  server.reset();
  // Starts at 1 because the first stream has already ended; the rest end through the server's
  // destruction.
  for (std::size_t i = 1; i < readers.size(); ++i) EXPECT_EQ(readers[i]->WaitEnded(), 200);
}

TEST_F(BridgeServerTest, DestructionEndsOpenStreams) {
  Start();
  EventReader reader(server->Port(), secret);
  // Makes sure that the reset below meets an open stream and not a request still on its way.
  WaitUntilOpen(*server, reader);
  server.reset();
  EXPECT_EQ(reader.WaitEnded(), 200);
}

// The streams are deliberately not awaited, so their opening overlaps with the 20 calls.
TEST_F(BridgeServerTest, ManyCallsAtOnceWhileStreamsAreOpen) {
  Start();
  std::vector<std::unique_ptr<EventReader>> readers;
  for (std::size_t i = 0; i < EventStreams::kMaxStreams; ++i) {
    readers.push_back(std::make_unique<EventReader>(server->Port(), secret));
  }
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 20; ++i) {
    // i is captured by value because the loop changes it while earlier calls still run; the
    // fixture is only read.
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto client = Client();
      const auto res =
          client.Post("/bridge/Echo", Session(), "[\"call\", " + std::to_string(i) + ", false]", "application/json");
      // Returns the error's name instead of a status, so a failed comparison shows what went
      // wrong.
      return res ? std::to_string(res->status) : httplib::to_string(res.error());
    }));
  }
  for (auto& call : calls) EXPECT_EQ(call.get(), "200");
  // Shuts the server down while all readers still exist, so the streams are ended from the
  // server's side.
  server.reset();
}

// Covers a success, an unknown operation, an argument error and a refused host with the secret in
// the query as well as in the header. Only the arrival of an answer is asserted here; the statuses
// are the concern of other tests.
TEST_F(BridgeServerTest, SecretNeverReachesTheLog) {
  Start();
  auto client = Client();
  ASSERT_TRUE(client.Post("/bridge/Nothing", Session(), "[]", "application/json"));
  ASSERT_TRUE(client.Post("/bridge/Nope", Session(), "[]", "application/json"));
  ASSERT_TRUE(client.Post("/bridge/Echo", Session(), "[]", "application/json"));
  ASSERT_TRUE(client.Get("/?" + secret, {{"Host", "evil.example"}, *Session().begin()}));
  // Ends the server before the log is read, so lines written late by its threads are included.
  server.reset();
  const auto lines = log.lines();
  // Without this check an empty log would let the loop below pass without testing anything.
  EXPECT_THAT(lines, Not(::testing::IsEmpty()));
  // Looks for the first 16 of the 43 characters, so a shortened secret in a line is caught as
  // well.
  for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr(secret.substr(0, 16)))) << line;
}

// --- The HTTP the server speaks, by raw bytes that a client library would not send.

// One connection to the server; every read is bounded by a time no passing test comes near.
class RawClient {
 public:
  // Dial is static because it runs while the members are still being initialised. It throws on
  // failure, since a gtest ASSERT needs a function that returns void.
  explicit RawClient(int port) : stream_(Dial(port)) {}

  void Send(std::string_view bytes) {
    const auto sent = stream_.WriteAll(Context::Background(), bytes);
    ASSERT_TRUE(sent) << sent.error().Text();
  }
  // Closes only the sending half: the server sees the end of input, and its answer can still be
  // read.
  void ShutdownWrite() { ASSERT_TRUE(stream_.ShutdownWrite()); }

  // The next answer: its head and a body of Content-Length bytes; what arrived when the server closed
  // or the bound passed first.
  std::string ReadAnswer() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos && Fill()) {
    }
    // Empties the buffer along with returning it, so a partial answer is not reported again by the
    // next call.
    if (end == std::string::npos) return std::exchange(buffer_, "");
    const auto at = buffer_.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". If the header is absent, at is npos and thus not
    // below end, which gives length 0; the same test ignores such text inside a body. stoul stops
    // at the carriage return.
    const std::size_t length = at < end ? std::stoul(buffer_.substr(at + 16)) : 0;
    while (buffer_.size() < end + 4 + length && Fill()) {
    }
    const std::string answer = buffer_.substr(0, end + 4 + length);
    // Removes just this answer. With the head ending at 100 and a length of 4, 108 bytes go, and
    // the start of a second answer stays for the next call.
    buffer_.erase(0, answer.size());
    return answer;
  }
  // Whether the server closed the connection with nothing more to say.
  bool Closed() { return buffer_.empty() && !Fill(); }

 private:
  static platform::TcpStream Dial(int port) {
    auto stream = platform::TcpStream::Connect(Context::Background(), "127.0.0.1", static_cast<std::uint16_t>(port),
                                               std::chrono::seconds(5));
    if (!stream) throw std::runtime_error(stream.error().Text());
    return std::move(*stream);
  }
  // True only if bytes were added. The end of the stream, a read error and 20 seconds of silence
  // all give false, which ends the loops in ReadAnswer.
  bool Fill() {
    auto [ctx, done] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    char chunk[4096];
    const auto n = stream_.Read(ctx, chunk);
    if (!n || *n == 0) return false;
    buffer_.append(chunk, *n);
    return true;
  }

  platform::TcpStream stream_;
  // Bytes received but not yet returned; Closed counts them as something the server still had to
  // say.
  std::string buffer_;
};

std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }
// Needs an answer with a complete head, as the blank line marks where the body starts.
std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST_F(BridgeServerTest, RefusesMalformedRequestsAndCloses) {
  Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n";
  // Ends after the secret's line, so a row can add headers before the blank line. Host, operation
  // and secret are valid, which leaves the row's own addition as the reason for the refusal.
  const std::string call =
      "POST /bridge/Nothing HTTP/1.1\r\n" + host + std::string(kSessionHeader) + ": " + secret + "\r\n";
  // Some neighbours differ on purpose: an unknown protocol name is 400 but an unsupported version
  // 505, and a chunked body alone is 411 but together with a length 400. Two equal lengths are
  // refused like two different ones. The oversized head carries a value of 17 * 1024 = 17408
  // bytes.
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"no version", "GET /\r\n" + host + "\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"another protocol", "GET / HTTX/1.1\r\n" + host + "\r\n", 400},
      {"another version", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"method not a token", "G(T / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\n" + host + "Nonsense\r\n\r\n", 400},
      {"folded line", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n b\r\n\r\n", 400},
      {"bare line feed", "GET / HTTP/1.1\r\n" + host + "X-A: a\nX-B: b\r\n\r\n", 400},
      {"control byte", "GET / HTTP/1.1\r\n" + host + "X-A: a\x01\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"two secrets", call + std::string(kSessionHeader) + ": x\r\nContent-Length: 0\r\n\r\n", 400},
      {"two lengths", call + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n[]", 400},
      {"length not a number", call + "Content-Length: 2x\r\n\r\n[]", 400},
      {"negative length", call + "Content-Length: -2\r\n\r\n[]", 400},
      {"chunked body", call + "Transfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n", 411},
      {"chunked and length", call + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n[]", 400},
      {"head too large", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    RawClient client(server->Port());
    client.Send(c.request);
    const std::string answer = client.ReadAnswer();
    // The first 12 characters are the version and the status, as in "HTTP/1.1 400"; the reason
    // phrase is not compared.
    EXPECT_EQ(StatusOf(answer).substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << answer;
    // The line breaks on both sides make this match a whole header line, not part of one.
    EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n")) << c.name;
    EXPECT_THAT(answer, HasSubstr("\r\nX-Content-Type-Options: nosniff\r\n")) << c.name;
    const auto body = json::Parse(BodyOf(answer));
    EXPECT_TRUE(body && body->contains("error")) << c.name << ": " << answer;
    EXPECT_TRUE(client.Closed()) << c.name;
  }
}

TEST_F(BridgeServerTest, RefusesABodyCutShortByThePeer) {
  Start();
  RawClient client(server->Port());
  // Declares 20 bytes but sends 7, so the server is left waiting for 13 more.
  client.Send("POST /bridge/Echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n" +
              std::string(kSessionHeader) + ": " + secret + "\r\nContent-Length: 20\r\n\r\n[\"a\", 1");
  // Lets the server notice that the rest will never come; otherwise it would go on waiting for it.
  client.ShutdownWrite();
  const std::string answer = client.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(BodyOf(answer), R"({"error":"the body ended before its length"})");
  EXPECT_TRUE(client.Closed());
}

TEST_F(BridgeServerTest, KeepsOneConnectionForManyCallsUntilAskedToClose) {
  Start();
  // Has no line break at the end, so each request below can add its own headers before the blank
  // line.
  const std::string head =
      "Host: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n" + std::string(kSessionHeader) + ": " + secret;
  RawClient client(server->Port());
  // Two requests in one write: the second waits in the buffer behind the first's body.
  const std::string echo = R"(["x", 7, true])";
  // The first body is exactly 14 bytes, and the GET follows it directly. Reading one byte too many
  // or too few would spoil the second request, so both correct answers prove the framing.
  client.Send("POST /bridge/Echo HTTP/1.1\r\n" + head + "\r\nContent-Length: " + std::to_string(echo.size()) +
              "\r\n\r\n" + echo + "GET /app.js HTTP/1.1\r\n" + head + "\r\n\r\n");
  const std::string first = client.ReadAnswer();
  EXPECT_EQ(StatusOf(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(first), R"(["x",7,true])");
  const std::string second = client.ReadAnswer();
  EXPECT_EQ(StatusOf(second), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(second), kScript);
  // An error of the operation's own keeps the connection too.
  client.Send("POST /bridge/Echo HTTP/1.1\r\n" + head + "\r\nContent-Length: 2\r\n\r\n[]");
  // Unlike a malformed request, a wrong argument count leaves the framing intact, so the
  // connection can serve the next request.
  EXPECT_EQ(StatusOf(client.ReadAnswer()), "HTTP/1.1 400 Bad Request");
  // Carries no Content-Length, so it also shows that a POST without one is taken as having an
  // empty body.
  client.Send("POST /bridge/Nothing HTTP/1.1\r\n" + head + "\r\nConnection: close\r\n\r\n");
  const std::string last = client.ReadAnswer();
  EXPECT_EQ(StatusOf(last), "HTTP/1.1 200 OK");
  EXPECT_THAT(last, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_EQ(BodyOf(last), "null");
  EXPECT_TRUE(client.Closed());
}

TEST_F(BridgeServerTest, ASlowClientTimesOutWithoutHoldingOtherCalls) {
  Start(std::chrono::milliseconds(15000), &clock);
  RawClient slow(server->Port());
  // Breaks off in the middle of a header name, so the server has begun a request that it cannot
  // finish reading.
  slow.Send("POST /bridge/Nothing HTTP/1.1\r\nHo");
  // The wait for a request, then the one for the rest of it.
  ASSERT_TRUE(clock.WaitForDeadlines(2, WithTimeout(Context::Background(), std::chrono::seconds(20)).first));

  auto client = Client();
  const auto res = client.Post("/bridge/Nothing", Session(), "[]", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);

  // Moves time past the pending deadline without a real wait. It must come after WaitForDeadlines:
  // a deadline set after the jump would count from the new time and not expire.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_EQ(StatusOf(slow.ReadAnswer()), "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(slow.Closed());
}

TEST_F(BridgeServerTest, RefusesConnectionsOverTheBound) {
  Start();
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->Port()) + "\r\n\r\n";
  // Each kept-alive connection holds its thread.
  std::vector<std::unique_ptr<RawClient>> open;
  // Reading each answer before opening the next connection ensures that the server has accepted
  // and counted it, so exactly kMaxConnections are held when the extra one arrives.
  for (std::size_t i = 0; i < Server::kMaxConnections; ++i) {
    open.push_back(std::make_unique<RawClient>(server->Port()));
    open.back()->Send(request);
    ASSERT_EQ(StatusOf(open.back()->ReadAnswer()), "HTTP/1.1 200 OK") << i;
  }
  RawClient over(server->Port());
  over.Send(request);
  const std::string answer = over.ReadAnswer();
  EXPECT_EQ(StatusOf(answer), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(BodyOf(answer), R"({"error":"too many connections"})");
  EXPECT_TRUE(over.Closed());
  // The open ones still answer.
  open.front()->Send(request);
  // Shows that turning away the extra connection did not cost an existing one its place.
  EXPECT_EQ(StatusOf(open.front()->ReadAnswer()), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace orbika::desktop::bridge
