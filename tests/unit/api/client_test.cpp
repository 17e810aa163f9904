/*
 * Runs the HTTP client against a fake service on local sockets and checks what is sent, how an
 * answer becomes an Outcome and how connections are kept, dropped or shared. A test sets the reply
 * for a path, makes the call and then inspects the Outcome beside the request that the service
 * recorded. The status in an Outcome is the HTTP status, or 0 when no answer came, and its error
 * is set for anything but a success. Queued replies serve one request each, while a stuck reply
 * serves all that follow.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/version.h"
#include "fake_service.h"

namespace orbika::api {
namespace {

using json::Json;
using testing::Reply;

// A reply record with a sentinel value, so a test can see whether it was decoded into.
struct Named {
  std::string name = "untouched";
};

// DecodeInto(reply) needs this for a Named reply, though no test calls it by name. Binding to a
// string is what makes a number in the field an error.
Status Read(const Json& value, Named& out) { return json::ReadFields(value, {json::Bind("name", out.name)}); }

class ClientTest : public ::testing::Test {
 protected:
  // The default token is the one that the fake service accepts, and an empty one stands for a
  // device that is still pairing. Tests about reusing connections hold on to one client instead of
  // calling this for each request.
  Client NewClient(std::string token = std::string(testing::FakeService::kToken), ClientLimits limits = {}) const {
    return Client::New(service.URL(), std::move(token), UserAgent(), limits);
  }

  // The full address, as it appears in the error texts of requests that got no answer.
  std::string URL(std::string_view path) const { return service.URL() + std::string(path); }

  testing::FakeService service;
  Context ctx = Context::Background();
};

TEST_F(ClientTest, UserAgentNamesVersionSystemAndArchitecture) {
  const std::regex format(R"(OrbikaAgent/(\S+) \((linux|windows); (amd64|arm64)\))");
  std::smatch match;
  const std::string ua = UserAgent();
  // The whole string has to match, so nothing may stand before or after the format. The match
  // points into the string, which is why it is kept in a variable.
  ASSERT_TRUE(std::regex_match(ua, match, format)) << ua;
  EXPECT_EQ(match[1], std::string(Version()));
}

TEST_F(ClientTest, SendsAgentHeadersTypeOnlyWithBodyAndTokenOnlyWhenHeld) {
  service.Stick("/t", Reply::Json(200, Json::object()));
  struct Case {
    const char* method;
    // No value means no body at all, which differs from an empty object: that is sent as a body
    // and brings a Content-Type with it.
    std::optional<Json> body;
    const char* token;
  } cases[] = {
      {"GET", std::nullopt, "tok"},
      {"POST", Json{{"a", 1}, {"b", "ü"}}, "tok"},
      {"PUT", Json::object(), ""},
      {"DELETE", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const Outcome outcome = NewClient(c.token).Do(ctx, c.method, "/t", c.body);
    ASSERT_TRUE(outcome.ok()) << outcome.error->Text();
    EXPECT_EQ(outcome.status, 200);
    const auto request = service.Requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.Header("Accept"), "application/json");
    EXPECT_EQ(request.Header("User-Agent"), UserAgent());
    EXPECT_EQ(request.HasHeader("Content-Type"), c.body.has_value());
    if (c.body) {
      EXPECT_EQ(request.Header("Content-Type"), "application/json");
      // Compares the exact bytes, so the non-ASCII letter in the POST case must go out just as the
      // serialiser writes it.
      EXPECT_EQ(request.body, json::Dump(*c.body));
    } else {
      EXPECT_EQ(request.body, "");
    }
    // An empty token leaves the header out completely instead of sending "Bearer " with nothing
    // after it.
    EXPECT_EQ(request.HasHeader("Authorization"), *c.token != '\0');
    if (*c.token != '\0') {
      EXPECT_EQ(request.Header("Authorization"), std::string("Bearer ") + c.token);
    }
  }
}

// The same 401 with the code "revoked" is read in two ways: with a token the device was
// disconnected, and without one it is an ordinary server error. In the 429 case the message is a
// number, and then the valid code next to it is dropped as well, so both fields are empty.
TEST_F(ClientTest, MapsStatusesToRevokedHttpErrorsAndBadResponses) {
  struct Case {
    const char* name;
    Reply reply;
    const char* token;
    int status;
    const char* error;  // empty: success
    bool revoked;
    // No value means that the error must not be an HTTPError, as with a revoked device or a 200
    // whose body cannot be decoded.
    std::optional<HTTPError> http;
    // The name after the call. It stays "untouched" whenever nothing was decoded, which includes a
    // 204 and a field of the wrong type.
    const char* decoded;
  } cases[] = {
      {"ok", Reply::Json(200, {{"name", "x"}}), "tok", 200, "", false, std::nullopt, "x"},
      {"created", Reply::Json(201, {{"name", "y"}}), "tok", 201, "", false, std::nullopt, "y"},
      {"no content", Reply::Empty(204), "tok", 204, "", false, std::nullopt, "untouched"},
      {"revoked", Reply::Json(401, {{"code", "revoked"}}), "tok", 401, "device was disconnected on the website", true,
       std::nullopt, "untouched"},
      {"revoked while pairing", Reply::Json(401, {{"code", "revoked"}}), "", 401, "server error 401", false,
       HTTPError{401, "revoked", ""}, "untouched"},
      {"other 401", Reply::Json(401, {{"code", "expired"}, {"message", "token expired"}}), "tok", 401,
       "server error 401: token expired", false, HTTPError{401, "expired", "token expired"}, "untouched"},
      {"422", Reply::Json(422, {{"code", "bad_code"}, {"message", "msg"}, {"extra", 1}}), "", 422,
       "server error 422: msg", false, HTTPError{422, "bad_code", "msg"}, "untouched"},
      {"429", Reply::Json(429, {{"message", 5}, {"code", "slow_down"}}), "tok", 429, "server error 429", false,
       HTTPError{429, "", ""}, "untouched"},
      {"500 text", Reply::Text(500, "Internal Server Error"), "tok", 500, "server error 500", false,
       HTTPError{500, "", ""}, "untouched"},
      {"bad json", Reply::Text(200, "not json"), "tok", 200, "bad server response: ", false, std::nullopt, "untouched"},
      {"wrong type", Reply::Json(200, {{"name", 5}}), "tok", 200,
       "bad server response: field name: cannot unmarshal number into string", false, std::nullopt, "untouched"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Queue("/t", c.reply);
    Named reply;
    const Outcome outcome = NewClient(c.token).Do(ctx, "GET", "/t", std::nullopt, DecodeInto(reply));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(reply.name, c.decoded);
    if (*c.error == '\0') {
      EXPECT_TRUE(outcome.ok()) << outcome.error->Text();
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    // Only the beginning is compared, because the JSON parser's own message follows "bad server
    // response: ".
    EXPECT_TRUE(outcome.error->Text().starts_with(c.error)) << outcome.error->Text();
    EXPECT_EQ(outcome.error->Is(ErrRevoked()), c.revoked);
    const HTTPError* http = AsHttpError(*outcome.error);
    // Stops the case when the two disagree, so the expected value below is read only when there is
    // one.
    ASSERT_EQ(http != nullptr, c.http.has_value());
    if (http != nullptr) {
      EXPECT_EQ(http->Status, c.http->Status);
      EXPECT_EQ(http->Code, c.http->Code);
      EXPECT_EQ(http->Message, c.http->Message);
      EXPECT_EQ(http->Text(), outcome.error->Text());
    }
  }
}

// A 302 ends as an error like other unsuccessful statuses, with the status kept and the Location
// header ignored.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
  Reply redirect = Reply::Empty(302);
  redirect.headers = {{"Location", "/elsewhere"}};
  service.Queue("/t", redirect);
  const Outcome outcome = NewClient().Do(ctx, "GET", "/t");
  EXPECT_EQ(outcome.status, 302);
  ASSERT_FALSE(outcome.ok());
  ASSERT_NE(AsHttpError(*outcome.error), nullptr);
  EXPECT_EQ(outcome.error->Text(), "server error 302");
  EXPECT_TRUE(service.Requests("/elsewhere").empty());
}

// A JSON object of exactly `size` bytes.
std::string ObjectOfSize(std::size_t size) {
  const std::string head = R"({"name":")";
  const std::string tail = R"("})";
  // The frame takes 9 + 2 = 11 bytes and the name fills the rest. A size below 11 would wrap
  // around in the unsigned subtraction.
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST_F(ClientTest, ReadsAtMostOneMebibyteAndDropsTheConnectionOfALongerBody) {
  constexpr std::size_t kLimit = 1'048'576;
  // One client for the whole test, as the connection is what the last lines compare.
  const Client client = NewClient();
  ASSERT_TRUE(client.Do(ctx, "GET", "/api/print-agent/jobs/next").ok());  // opens the connection

  service.Queue("/t", Reply::Text(200, ObjectOfSize(kLimit)));
  Named full;
  const Outcome fits = client.Do(ctx, "GET", "/t", std::nullopt, DecodeInto(full));
  ASSERT_TRUE(fits.ok()) << fits.error->Text();
  // The body is exactly at the limit and is read in full: 1,048,576 - 11 leaves 1,048,565 letters.
  EXPECT_EQ(full.name.size(), kLimit - 11);

  // One byte over the limit means that at least the closing brace is not read, so the JSON no
  // longer parses although the status is 200.
  service.Queue("/t", Reply::Text(200, ObjectOfSize(kLimit + 1)));
  Named cut;
  const Outcome tooLong = client.Do(ctx, "GET", "/t", std::nullopt, DecodeInto(cut));
  EXPECT_EQ(tooLong.status, 200);
  ASSERT_FALSE(tooLong.ok());
  EXPECT_TRUE(tooLong.error->Text().starts_with("bad server response: ")) << tooLong.error->Text();

  ASSERT_TRUE(client.Do(ctx, "GET", "/api/print-agent/jobs/next").ok());
  const auto requests = service.Requests();
  // In order: the opening request, the full body, the cut body and the request after it. The
  // client's port identifies the connection. The unread rest of a cut body would stand before the
  // next answer, so that connection cannot be used again.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);  // a full read keeps the connection
  EXPECT_NE(requests[3].remotePort, requests[0].remotePort);  // a cut one does not
}

TEST_F(ClientTest, InvalidUtf8InRepliesReadsAsReplacementCharacter) {
  // 0xC3 starts a two-byte character, but the "z" after it cannot continue one. Each bad byte is
  // therefore replaced by itself and the "z" survives.
  service.Queue("/t", Reply::Text(200, "{\"name\":\"a\xFF\xC3z\"}"));
  // The message of an error reply goes through the same replacement as a decoded body.
  service.Queue("/t", Reply::Text(422, "{\"message\":\"bad \xFE\"}"));
  Named reply;
  ASSERT_TRUE(NewClient().Do(ctx, "GET", "/t", std::nullopt, DecodeInto(reply)).ok());
  EXPECT_EQ(reply.name, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
  const Outcome outcome = NewClient().Do(ctx, "GET", "/t");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error->Text(), "server error 422: bad \xEF\xBF\xBD");
}

TEST_F(ClientTest, CancellationEndsAWaitingRequest) {
  Reply slow = Reply::Json(200, Json::object());
  slow.delay = std::chrono::seconds(30);
  service.Stick("/slow", slow);
  auto [cancelable, cancel] = WithCancel(ctx);

  Outcome outcome;
  std::thread caller([&, c = cancelable] { outcome = NewClient().Do(c, "POST", "/slow", Json::object()); });
  // The request must be waiting at the service before it is cancelled; cancelling earlier would
  // test a call that never went out.
  ASSERT_TRUE(service.WaitFor("/slow"));
  cancel();
  // The outcome is written by the other thread, so it may be read only after the join.
  caller.join();

  EXPECT_EQ(outcome.status, 0);
  ASSERT_FALSE(outcome.ok());
  EXPECT_TRUE(outcome.error->Is(ErrCanceled()));
  // The method appears in lower case before the address, followed by the cause.
  EXPECT_EQ(outcome.error->Text(), "post " + URL("/slow") + ": context canceled");
}

TEST_F(ClientTest, DeadlinesAndTimeLimitsEndAWaitingRequest) {
  Reply slow = Reply::Json(200, Json::object());
  slow.delay = std::chrono::seconds(30);
  service.Stick("/slow", slow);
  // The 100 ms start running here and not at the request, so the first case comes directly after
  // the setup.
  const auto [deadlined, cancel] = WithTimeout(ctx, std::chrono::milliseconds(100));
  ClientLimits shortHeaders;
  shortHeaders.responseHeaders = std::chrono::milliseconds(100);
  ClientLimits shortOverall;
  shortOverall.overall = std::chrono::milliseconds(100);

  struct Case {
    const char* name;
    // Hides the fixture's context inside the case, so a row can bring its own deadline.
    Context ctx;
    ClientLimits limits;
    std::string error;
    bool reused = false;  // the slow request goes over a connection an earlier one opened
  } cases[] = {
      {"context deadline", deadlined, {}, "context deadline exceeded"},
      {"response headers", ctx, shortHeaders, "timeout awaiting response headers"},
      {"overall limit", ctx, shortOverall, "request timed out"},
      {"overall limit on a reused connection", ctx, shortOverall, "request timed out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Client client = NewClient("", c.limits);
    if (c.reused) {
      service.Queue("/warm", Reply::Json(200, Json::object()));
      // Uses the fixture's context and a quick reply, so the connection is open and idle before
      // the slow request takes it.
      const Outcome warm = client.Do(ctx, "GET", "/warm");
      ASSERT_TRUE(warm.ok()) << warm.error->Text();
    }
    const Outcome outcome = client.Do(c.ctx, "GET", "/slow");
    EXPECT_EQ(outcome.status, 0);
    ASSERT_FALSE(outcome.ok());
    // All the limits give status 0, so the text is what tells which of them ended the request.
    EXPECT_EQ(outcome.error->Text(), "get " + URL("/slow") + ": " + c.error);
  }
  // The deadline has passed by now, and the error can still be recognised by its kind and not only
  // by its text.
  EXPECT_TRUE(NewClient().Do(deadlined, "GET", "/slow").error->Is(ErrDeadlineExceeded()));
}

TEST_F(ClientTest, NoAnswerGivesStatusZeroAndTheCause) {
  service.Queue("/t", Reply::HangUp());
  const Outcome hungUp = NewClient().Do(ctx, "POST", "/t", Json::object());
  EXPECT_EQ(hungUp.status, 0);
  ASSERT_FALSE(hungUp.ok());
  EXPECT_EQ(hungUp.error->Text(), "post " + URL("/t") + ": connection closed without an answer");

  // The inner service is gone at the end of the block, which leaves an address where nothing
  // listens any more.
  std::string closedBase;
  {
    testing::FakeService gone;
    closedBase = gone.URL();
  }
  const Outcome refused = Client::New(closedBase, "", UserAgent()).Do(ctx, "GET", "/t");
  EXPECT_EQ(refused.status, 0);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->Text(), "get " + closedBase + "/t: connection refused");
}

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
  const Client client = NewClient();
  // A copy shares the connections of the original, so alternating between the two must not open a
  // second one.
  const Client copy = client;
  for (int i = 0; i < 100; ++i) {
    const auto reply = (i % 2 == 0 ? client : copy).Heartbeat(ctx, {}, "linux", "1.2.30");
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
  }
  const auto requests = service.Requests("/api/print-agent/heartbeat");
  ASSERT_EQ(requests.size(), 100u);
  std::set<int> ports;
  for (const auto& r : requests) ports.insert(r.remotePort);
  // Each request ends before the next begins, so one connection is enough for all 100.
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ClientTest, CopiesServeSeveralThreadsAtOnce) {
  const Client client = NewClient();
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Each copy is made while earlier threads may already be sending, so copying a client in use
    // is tested as well.
    threads.emplace_back([&, copy = client] {
      for (int i = 0; i < kEach; ++i) {
        // Counted in an atomic and checked once after the joins, because several threads may fail
        // at the same time.
        if (!copy.NextJob(ctx).ok()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // 6 threads with 10 requests each must give 60 at the service, so none is lost or sent twice.
  EXPECT_EQ(service.Requests("/api/print-agent/jobs/next").size(), std::size_t{kThreads * kEach});
}

}  // namespace
}  // namespace orbika::api
