/*
 * Exercises the HTTP session against servers on the loopback interface, run inside the test
 * process. Most cases queue or fix replies on a fake service, send a request, and then compare
 * both the response and what the service recorded. A raw socket server stands in where the answer
 * has to be malformed or left incomplete. The tests keep two kinds of failure apart: without an
 * answer the call itself fails, while a failure after the headers leaves a response that carries
 * its status, the body so far and the cause.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "fake_service.h"
#include "platform/tcp.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

using json::Json;
using namespace std::chrono_literals;
using testing::Payload;
using testing::Reply;

// Bytes whose period (251) is no power of two, so a lost or repeated block shows.
HttpRequest Get(std::string url) { return HttpRequest{.method = "GET", .url = std::move(url)}; }

// Answers one request on 127.0.0.1 with `answer` as given, then closes the connection, or with
// `hold` keeps it open until the client closes it, so that a body stays incomplete.
class RawServer {
 public:
  // Listens before the thread starts, so a client can connect as soon as the constructor returns.
  // Port 0 lets the system choose a free port, which is read before the listener moves into the
  // thread.
  RawServer(std::string answer, bool hold) {
    auto listener = TcpListener::Listen("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().Text());
    port_ = listener->port();
    thread_ = std::jthread([this, listener = std::move(*listener), answer = std::move(answer), hold]() mutable {
      Serve(listener, answer, hold);
    });
  }
  // Cancels the context, so that a thread still waiting in Accept or Read can return. The join
  // follows when thread_ is destroyed; without the cancel it could wait forever for a client that
  // never comes.
  ~RawServer() { stopper_.second(); }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/t"; }

 private:
  void Serve(TcpListener& listener, const std::string& answer, bool hold) {
    const Context& ctx = stopper_.first;
    auto stream = listener.Accept(ctx);
    if (!stream) return;
    std::string request;
    char buffer[4096];
    // The blank line ends the request's headers, and it may arrive split over several reads. No
    // body is awaited, so this serves only requests without one.
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto read = stream->Read(ctx, buffer);
      if (!read || *read == 0) return;
      request.append(buffer, *read);
    }
    // Returning destroys the stream, and that closes the connection: this is how a body shorter
    // than its Content-Length ends early.
    if (!stream->WriteAll(ctx, answer) || !hold) return;
    // Whatever the client still sends is dropped; the loop ends when the client closes the
    // connection or the destructor cancels.
    while (true) {
      auto read = stream->Read(ctx, buffer);
      if (!read || *read == 0) return;
    }
  }

  // Initialized before thread_, which uses the context from its first step.
  std::pair<Context, CancelFunc> stopper_ = WithCancel(Context::Background());
  std::uint16_t port_ = 0;
  std::jthread thread_;  // last, so that it is joined before the rest goes
};

class HttpTest : public ::testing::Test {
 protected:
  std::string URL(std::string_view path) const { return service.URL() + std::string(path); }

  testing::FakeService service;
  Context ctx = Context::Background();
};

TEST_F(HttpTest, AnswersComeBackAsTheyAreAndRedirectsAreNotFollowed) {
  // The 302 must come back as the answer itself. Had the session followed it, /elsewhere would
  // show a request at the end of the test.
  Reply redirect = Reply::Text(302, "moved");
  redirect.headers = {{"Location", "/elsewhere"}};
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"ok", Reply::Text(200, "{\"a\":1}")},
      {"no content", Reply::Empty(204)},
      {"redirect", redirect},
      {"error", Reply::Text(500, "Internal Server Error")},
  };
  const HttpSession session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Queue("/t", c.reply);
    const auto response = session.Send(ctx, Get(URL("/t")));
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, c.reply.status);
    EXPECT_EQ(response->body, c.reply.body);
    EXPECT_EQ(response->Header("content-type"), c.reply.contentType);
    // Only the redirect case has extra headers; for the others this loop does nothing.
    for (const auto& [name, value] : c.reply.headers) EXPECT_EQ(response->Header(name), value);
    EXPECT_FALSE(response->truncated);
    EXPECT_FALSE(response->failure.has_value());
  }
  EXPECT_TRUE(service.Requests("/elsewhere").empty());
}

TEST_F(HttpTest, SendsTheGivenHeaderLinesAndNoneOfItsOwn) {
  service.Stick("/t", Reply::Json(200, Json::object()));
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::optional<std::string> body;
    const char* contentType;  // empty: none sent
  } cases[] = {
      // Large enough that libcurl would ask for "100-continue" by itself.
      {"POST", {"X-Probe: large"}, std::string(2 << 20, 'x'), ""},
      {"POST", {"X-Probe: none"}, std::nullopt, ""},
      {"PATCH", {"Content-Type: text/plain", "X-Probe: typed"}, "hello", "text/plain"},
      {"DELETE", {"X-Probe: delete"}, std::nullopt, ""},
  };
  const HttpSession session;
  for (const auto& c : cases) {
    // X-Probe is the last header of every case, as this trace and the check of its value below
    // both rely on.
    SCOPED_TRACE(c.headers.back());
    const auto response =
        session.Send(ctx, {.method = c.method, .url = URL("/t"), .headers = c.headers, .body = c.body});
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    const auto request = service.Requests().back();
    EXPECT_EQ(request.method, c.method);
    // "X-Probe: " is 9 characters long, so "X-Probe: large" leaves "large".
    EXPECT_EQ(request.Header("X-Probe"), c.headers.back().substr(9));
    EXPECT_EQ(request.Header("Content-Type"), c.contentType);
    EXPECT_FALSE(request.HasHeader("Expect"));
    EXPECT_EQ(request.body, c.body.value_or(""));
    // A POST without a body still has to send "Content-Length: 0". For DELETE the header is left
    // unchecked.
    if (std::string_view(c.method) != "DELETE") {
      EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
    }
  }
}

TEST_F(HttpTest, ABodyPastTheLimitIsCutThereAndItsConnectionDropped) {
  constexpr std::size_t kLimit = 1000;
  const HttpSession session(HttpLimits{.maxBody = kLimit});
  // One byte over the limit: the first reply's 1000 bytes fit whole, while the second's 1001 are
  // cut to 1000 and marked as truncated.
  const std::string payload = Payload(kLimit + 1);
  service.Queue("/t", Reply::Text(200, payload.substr(0, kLimit)));
  service.Queue("/t", Reply::Text(200, payload));
  service.Queue("/t", Reply::Empty(204));

  const auto fits = session.Send(ctx, Get(URL("/t")));
  ASSERT_TRUE(fits.ok()) << fits.error().Text();
  EXPECT_EQ(fits->body, payload.substr(0, kLimit));
  EXPECT_FALSE(fits->truncated);

  const auto cut = session.Send(ctx, Get(URL("/t")));
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, payload.substr(0, kLimit));
  EXPECT_TRUE(cut->truncated);
  // Reaching the limit is not a failure; truncated alone reports it.
  EXPECT_FALSE(cut->failure.has_value());

  // This request is sent only to see which connection it uses.
  ASSERT_TRUE(session.Send(ctx, Get(URL("/t"))).ok());
  const auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The client's port identifies the connection: an equal port means that it was reused. After the
  // cut, a byte of the body was still outstanding, so the third request needs a new connection.
  EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);  // a full read keeps the connection
  EXPECT_NE(requests[2].remotePort, requests[0].remotePort);  // a cut one does not
}

TEST_F(HttpTest, WithoutAnAnswerTheTransferFailsWithTheCause) {
  Reply hugeHeader = Reply::Json(200, Json::object());
  hugeHeader.headers.emplace_back("X-Padding", std::string(300 * 1024, 'a'));  // past libcurl's limit
  service.Stick("/huge", hugeHeader);
  service.Stick("/gone", Reply::HangUp());
  Reply slow = Reply::Json(200, Json::object());
  // Far longer than the 100 ms limits and deadline below, so those always end the wait first.
  slow.delay = 30s;
  service.Stick("/slow", slow);
  service.Stick("/warm", Reply::Json(200, Json::object()));
  std::string closedURL;
  {
    // The service lives just long enough to get a port. Once it is gone nothing listens there, and
    // a connection is refused.
    testing::FakeService gone;
    closedURL = gone.URL() + "/t";
  }
  const auto [canceled, cancel] = WithCancel(ctx);
  // Canceled before the request is made, so nothing may reach the server.
  cancel();
  // A single entry that would become two header lines on the wire if it were passed on unchecked.
  const HttpRequest lineBreak{.method = "GET", .url = URL("/t"), .headers = {"X-A: 1\r\nX-B: 2"}};
  const HttpLimits noLimits;
  const HttpLimits shortHeaders{.responseHeaders = 100ms};
  const HttpLimits shortOverall{.overall = 100ms};

  struct Case {
    const char* name;
    HttpRequest request;
    const char* error;
    bool sent;  // whether the request reached the server
    Context ctx;
    HttpLimits limits;
    bool reused = false;                    // the request goes over a connection an earlier one opened
    std::chrono::milliseconds deadline{0};  // from the start of the request, when not zero
    const Error* sentinel = nullptr;        // the error the failure is
  } cases[] = {
      {"hung up", Get(URL("/gone")), "connection closed without an answer", true, ctx, noLimits},
      {"header too large", Get(URL("/huge")), "response header too large", true, ctx, noLimits},
      {"refused", Get(closedURL), "connection refused", false, ctx, noLimits},
      {"other protocol", Get("ftp://127.0.0.1/t"), "unsupported protocol", false, ctx, noLimits},
      {"line break in a header", lineBreak, "invalid header value", false, ctx, noLimits},
      {"ended context", Get(URL("/t")), "context canceled", false, canceled, noLimits, false, 0ms, &ErrCanceled()},
      {"context deadline", Get(URL("/slow")), "context deadline exceeded", true, ctx, noLimits, false, 100ms,
       &ErrDeadlineExceeded()},
      {"response headers", Get(URL("/slow")), "timeout awaiting response headers", true, ctx, shortHeaders},
      {"overall limit", Get(URL("/slow")), "request timed out", true, ctx, shortOverall},
      {"overall limit on a reused connection", Get(URL("/slow")), "request timed out", true, ctx, shortOverall, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so that no connection or limit carries over from the one
    // before.
    const HttpSession session(c.limits);
    // The warm-up opens the connection, so the limit is also tested where the request needs no
    // connecting phase.
    if (c.reused) {
      const auto warm = session.Send(ctx, Get(URL("/warm")));
      ASSERT_TRUE(warm.ok()) << warm.error().Text();
    }
    // Counted after the warm-up, which would otherwise be taken for the request under test.
    const std::size_t before = service.Requests().size();
    // Made right before sending, so that the 100 ms are not used up by the setup.
    const Context requestCtx = c.deadline > 0ms ? WithTimeout(c.ctx, c.deadline).first : c.ctx;
    const auto response = session.Send(requestCtx, c.request);
    ASSERT_FALSE(response.ok()) << response->status;
    EXPECT_EQ(response.error().Text(), c.error);
    // Exactly one more when the request was sent: a silent second try would show here as well.
    EXPECT_EQ(service.Requests().size(), before + (c.sent ? 1 : 0));
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(response.error().Is(*c.sentinel));
    }
  }
}

TEST_F(HttpTest, AFailureAfterTheHeadersKeepsTheAnswerSoFar) {
  // Promises 10 bytes. "abc" therefore leaves 7 missing, while "0123456789" is complete and can
  // fail only through the sink.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  const Error refusal = Error::New("disk full");
  // Shared with the last case, whose sink cancels it on the first chunk while the server holds the
  // connection open.
  const auto canceling = WithCancel(ctx);

  struct Case {
    const char* name;
    std::string answer;
    bool hold;  // the server keeps the connection open after the answer
    Context ctx;
    HttpBodySink sink;  // none: Send
    const char* body;
    const char* error;
  } cases[] = {
      {"connection closed", head + "abc", false, ctx, nullptr, "abc", "connection closed before the end of the body"},
      {"sink refuses", head + "0123456789", false, ctx, [&](const HttpBodyChunk&) -> Status { return refusal; }, "",
       "disk full"},
      {"canceled while the body arrives", head + "abc", true, canceling.first,
       [&](const HttpBodyChunk&) {
         canceling.second();
         return Ok();
       },
       "", "context canceled"},
  };
  const HttpSession session;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RawServer server(c.answer, c.hold);
    // An empty sink selects Send, which collects the body in the response. With Stream the chunks
    // go to the sink, so the body stays empty.
    const auto response =
        c.sink ? session.Stream(c.ctx, Get(server.URL()), c.sink) : session.Send(c.ctx, Get(server.URL()));
    // The call counts as a success because the status and headers arrived; the failure is a field
    // of the response.
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
    ASSERT_TRUE(response->failure.has_value());
    EXPECT_EQ(response->failure->Text(), c.error);
  }
}

TEST_F(HttpTest, StreamWritesTheBodyToAFileWithProgress) {
  const std::string payload = Payload(3 << 20);  // more than the default limit, and many pieces
  service.Queue("/update", Reply::Text(200, payload));
  const testing::TempDir dir;
  const auto path = dir.path() / "update.bin";
  struct Progress {
    int status;
    std::uint64_t received;
    std::optional<std::uint64_t> total;
  };
  std::vector<Progress> progress;

  // 8 MiB, above the payload's 3 MiB, so that the limit does not cut the stream.
  const HttpSession session(HttpLimits{.maxBody = 8 << 20});
  {
    // The inner scope closes the file before it is read back; otherwise its last bytes could still
    // be in the stream's buffer.
    std::ofstream file(path, std::ios::binary);
    const auto response = session.Stream(ctx, Get(URL("/update")), [&](const HttpBodyChunk& chunk) -> Status {
      progress.push_back({chunk.status, chunk.received, chunk.total});
      // A failed write is returned as an error, which ends the transfer instead of leaving a gap
      // in the file.
      if (!file.write(chunk.bytes.data(), static_cast<std::streamsize>(chunk.bytes.size()))) {
        return Error::New("cannot write the file");
      }
      return Ok();
    });
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, 200);
    EXPECT_TRUE(response->body.empty());
    EXPECT_FALSE(response->truncated);
    EXPECT_FALSE(response->failure.has_value());
  }

  std::ifstream written(path, std::ios::binary);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print megabytes of payload.
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>()) == payload);
  ASSERT_GT(progress.size(), 1u);
  std::uint64_t previous = 0;
  for (const auto& p : progress) {
    EXPECT_EQ(p.status, 200);
    // received is a running total that includes the current chunk. Strict growth rules out empty
    // chunks, and the last value must equal the full size.
    EXPECT_GT(p.received, previous);
    EXPECT_EQ(p.total, payload.size());
    previous = p.received;
  }
  EXPECT_EQ(previous, payload.size());
}

TEST_F(HttpTest, ProxyComesFromTheEnvironmentExceptForLoopback) {
  testing::FakeService proxy;
  testing::EnvGuard env;
  env.Set("http_proxy", proxy.URL());
  // Both spellings are cleared, since an inherited exception list could keep the second request
  // away from the proxy.
  env.Unset("no_proxy");
  env.Unset("NO_PROXY");
  service.Stick("/t", Reply::Json(200, Json::object()));
  // A client sends a proxy the full URL in the request line, so the reply is registered under that
  // and not under a path.
  proxy.Stick("http://pos.example.invalid/t", Reply::Json(200, Json::object()));
  // Created after the environment is set, so the test holds even if the settings are read at
  // construction.
  const HttpSession session;

  const auto direct = session.Send(ctx, Get(URL("/t")));
  ASSERT_TRUE(direct.ok()) << direct.error().Text();
  EXPECT_EQ(direct->status, 200);
  EXPECT_EQ(service.Requests("/t").size(), 1u);
  // Names under .invalid never resolve, so a 200 can only have come through the proxy.
  const auto viaProxy = session.Send(ctx, Get("http://pos.example.invalid/t"));
  ASSERT_TRUE(viaProxy.ok()) << viaProxy.error().Text();
  EXPECT_EQ(viaProxy->status, 200);
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Header("Host"), "pos.example.invalid");
}

}  // namespace
}  // namespace orbika::platform
