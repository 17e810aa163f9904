/*
 * Checks the client's HTTP calls from both sides: which request each call sends to a fake service,
 * and what the caller gets back for a given answer. Calls is a table of calls with the request
 * expected from each, and two tests walk it, once for exact requests and once for errors. The
 * other fixture tests queue a reply or a job on the service, make a call and compare the decoded
 * result. A fresh service and client exist for each test, so queued replies and changed settings
 * do not carry over. Some tests leave the network out and run the job decoder or the JSON writers
 * directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "api/client.h"
#include "fake_service.h"

namespace orbika::api {
namespace {

using json::Json;
using testing::FakeService;
using testing::Reply;

// Drops the value and keeps only success or the error, so that calls with different result types
// fit the one signature in Call. Calls that already return a Status, such as Ack, go into the
// table without it.
template <class T>
Status Done(const Result<T>& result) {
  if (!result) return result.error();
  return Ok();
}

// The one terminal that both directions share: request bodies, decoded settings and written JSON
// are all compared with these values. A change here has to be repeated in kTerminalBody, in the
// pay_ members of the settings row and in the JSON literals of the later tests.
PaymentTerminalConfig SampleTerminal() {
  PaymentTerminalConfig t;
  t.ID = 3;
  t.Provider = "bog";
  t.Name = "Front";
  t.Transport = "lan";
  t.Address = "10.0.0.5:2000";
  t.TerminalID = "T1";
  t.ExchangeDir = "C:\\ex";
  t.CLIPath = "pay.exe";
  t.CLIArgs = "--x";
  t.PrintSlip = true;
  t.Enabled = true;
  t.PaymentsEnabled = true;
  return t;
}

// The closing brace is left off on purpose. The add row appends "}" and the update row appends the
// enabled member first, which shows that enabled is sent on update only. ID and PaymentsEnabled
// are set in SampleTerminal but belong in neither body.
constexpr const char* kTerminalBody =
    R"({"provider":"bog","name":"Front","transport":"lan","address":"10.0.0.5:2000","terminal_id":"T1",
        "exchange_dir":"C:\\ex","cli_path":"pay.exe","cli_args":"--x","print_slip":true)";

// One call of an endpoint and the request it must make.
struct Call {
  std::string name;
  std::function<Status(const Client&, const Context&)> call;
  std::string method;
  std::string path;
  // An empty JSON object is a body too: goodbye and unpair must send "{}", while the GET and
  // DELETE rows hold nullopt.
  std::optional<std::string> body;  // the JSON the service must receive; none: no body at all
};

// Builds the table afresh for each test that walks it. Lambdas that need a local capture it by
// copy, because they run after this function has returned and a reference would dangle. The rows
// run in order against one service, and the printer and terminal updates stand before the deletes
// of the same ids.
std::vector<Call> Calls() {
  // Only the one member is set, so the body must be just {"paper_width":58}. Members left unset
  // must not show up as null or as a default.
  SettingsChange paperOnly;
  paperOnly.PaperWidth = 58;
  SettingsChange everything;
  everything.Printer = "Kitchen";
  everything.PaperWidth = 80;
  everything.PrintingEnabled = false;
  everything.PaymentsEnabled = true;
  everything.Terminal = SampleTerminal();
  // Keeps the terminal from the copy while asking to clear it. The expected body has pay_clear and
  // no other pay_ member, so clearing wins over a terminal that is set as well.
  SettingsChange clear = everything;
  clear.ClearTerminal = true;
  PrinterChange autoPrintOnly;
  autoPrintOnly.AutoPrint = true;
  // AutoPrint is false here and must still be sent as false. Together with autoPrintOnly this
  // separates a member that is unset, and left out, from one that is set to false.
  PrinterChange allPrinterMembers{"kitchen", 58, false};
  // Empty strings and a false last member are left out of the report, so this one shrinks to
  // attempt_id and status. The full payload below fills each member to show all the keys.
  PaymentResultPayload minimal{"a1", "declined", "", "", "", "", "", "", false};
  PaymentResultPayload full{"a1", "approved", "tx", "ref", "tref", "00", "ok", "c1", true};
  // The error text of an ack is cut to 250 bytes. Here 249 letters are followed by a two-byte
  // character, so the cut falls between its bytes and leaves a lone 0xC3. The expected body has
  // the replacement character U+FFFD in that place, which keeps the JSON valid UTF-8.
  const std::string split = std::string(249, 'a') + "\xC3\xA9 and more";

  return {
      {"pair", [](auto& c, auto& x) { return Done(c.Pair(x, "123456", "Front desk", "linux", "1.2.30")); }, "POST",
       "/api/print-agent/pair", R"({"code":"123456","name":"Front desk","os":"linux","version":"1.2.30"})"},
      {"heartbeat without printers", [](auto& c, auto& x) { return Done(c.Heartbeat(x, {}, "linux", "1.2.30")); },
       "POST", "/api/print-agent/heartbeat", R"({"printers":[],"os":"linux","version":"1.2.30"})"},
      {"heartbeat",
       [](auto& c, auto& x) {
         return Done(c.Heartbeat(x, {"EPSON", "tcp://10.0.0.9:9100"}, "linux", "dev"));
       },
       "POST", "/api/print-agent/heartbeat",
       R"({"printers":["EPSON","tcp://10.0.0.9:9100"],"os":"linux","version":"dev"})"},
      {"list printers", [](auto& c, auto& x) { return Done(c.ListPrinters(x)); }, "GET", "/api/print-agent/printers",
       std::nullopt},
      {"add printer", [](auto& c, auto& x) { return Done(c.AddPrinter(x, "EPSON TM", "receipt", 58)); }, "POST",
       "/api/print-agent/printers", R"({"system_name":"EPSON TM","purpose":"receipt","paper_width":58})"},
      {"update printer auto print only", [=](auto& c, auto& x) { return Done(c.UpdatePrinter(x, 7, autoPrintOnly)); },
       "PUT", "/api/print-agent/printers/7", R"({"auto_print":true})"},
      {"update printer", [=](auto& c, auto& x) { return Done(c.UpdatePrinter(x, 7, allPrinterMembers)); }, "PUT",
       "/api/print-agent/printers/7", R"({"purpose":"kitchen","paper_width":58,"auto_print":false})"},
      {"delete printer", [](auto& c, auto& x) { return Done(c.DeletePrinter(x, 7)); }, "DELETE",
       "/api/print-agent/printers/7", std::nullopt},
      {"add terminal", [](auto& c, auto& x) { return Done(c.AddPaymentTerminal(x, SampleTerminal())); }, "POST",
       "/api/print-agent/payment-terminals", std::string(kTerminalBody) + "}"},
      {"update terminal", [](auto& c, auto& x) { return Done(c.UpdatePaymentTerminal(x, 3, SampleTerminal())); }, "PUT",
       "/api/print-agent/payment-terminals/3", std::string(kTerminalBody) + R"(,"enabled":true})"},
      {"delete terminal", [](auto& c, auto& x) { return Done(c.DeletePaymentTerminal(x, 3)); }, "DELETE",
       "/api/print-agent/payment-terminals/3", std::nullopt},
      {"settings paper width only", [=](auto& c, auto& x) { return Done(c.Settings(x, paperOnly)); }, "POST",
       "/api/print-agent/settings", R"({"paper_width":58})"},
      {"settings with terminal", [=](auto& c, auto& x) { return Done(c.Settings(x, everything)); }, "POST",
       "/api/print-agent/settings",
       R"({"printer":"Kitchen","paper_width":80,"printing_enabled":false,"payments_enabled":true,
           "pay_provider":"bog","pay_name":"Front","pay_transport":"lan","pay_address":"10.0.0.5:2000",
           "pay_terminal_id":"T1","pay_exchange_dir":"C:\\ex","pay_cli_path":"pay.exe","pay_cli_args":"--x",
           "pay_print_slip":true})"},
      {"settings clearing the terminal", [=](auto& c, auto& x) { return Done(c.Settings(x, clear)); }, "POST",
       "/api/print-agent/settings",
       R"({"printer":"Kitchen","paper_width":80,"printing_enabled":false,"payments_enabled":true,"pay_clear":true})"},
      {"next job", [](auto& c, auto& x) { return Done(c.NextJob(x)); }, "GET", "/api/print-agent/jobs/next",
       std::nullopt},
      {"ack done", [](auto& c, auto& x) { return c.Ack(x, 41, true, "ignored"); }, "POST",
       "/api/print-agent/jobs/41/ack", R"({"status":"done"})"},
      {"ack failed, long text", [](auto& c, auto& x) { return c.Ack(x, 42, false, std::string(300, 'x')); }, "POST",
       "/api/print-agent/jobs/42/ack", Json{{"status", "failed"}, {"error", std::string(250, 'x')}}.dump()},
      {"ack failed, cut inside a character", [=](auto& c, auto& x) { return c.Ack(x, 43, false, split); }, "POST",
       "/api/print-agent/jobs/43/ack",
       Json{{"status", "failed"}, {"error", std::string(249, 'a') + "\xEF\xBF\xBD"}}.dump()},
      {"next operation", [](auto& c, auto& x) { return Done(c.NextPaymentOperation(x)); }, "GET",
       "/api/payment-agent/operations/next", std::nullopt},
      {"report minimal result", [=](auto& c, auto& x) { return c.ReportPaymentResult(x, "op-1", minimal); }, "POST",
       "/api/payment-agent/operations/op-1/result", R"({"attempt_id":"a1","status":"declined"})"},
      {"report full result", [=](auto& c, auto& x) { return c.ReportPaymentResult(x, "op-2", full); }, "POST",
       "/api/payment-agent/operations/op-2/result",
       R"({"attempt_id":"a1","status":"approved","provider_transaction_id":"tx","provider_reference":"ref",
           "terminal_reference":"tref","result_code":"00","result_message":"ok","correlation_id":"c1",
           "pay_started":true})"},
      {"goodbye", [](auto& c, auto& x) { return c.Goodbye(x); }, "POST", "/api/print-agent/goodbye", "{}"},
      {"unpair", [](auto& c, auto& x) { return c.Unpair(x); }, "POST", "/api/print-agent/unpair", "{}"},
  };
}

class EndpointsTest : public ::testing::Test {
 protected:
  // Seeds the printer 7 and the terminal 3 that the update and delete rows of Calls address;
  // deleting an id the service does not know is answered with 404. The list sizes in
  // ManagementCallsReturnListsAndSettings count these entries too.
  EndpointsTest() {
    service.SetPrinters(Json::array({{{"id", 7}, {"name", "Kitchen"}, {"system_name", "Kitchen"}}}));
    // Reads the settings, changes one member and writes them back, so that the rest stays as the
    // service had it. Later tests rely on that, for example on a paper width of 80.
    Json config = service.Config();
    config["payment_terminals"] = Json::array({{{"id", 3}, {"provider", "dev"}}});
    service.SetConfig(config);
  }

  // Must stay above client: members are initialised in order of declaration, and client takes its
  // URL from the service.
  FakeService service;
  Client client = Client::New(service.URL(), std::string(FakeService::kToken), UserAgent());
  Context ctx = Context::Background();
};

// Walks the whole table on one client. An ASSERT ends the loop at the first call that fails, while
// an EXPECT lets the later rows run; the trace names the row in either case.
TEST_F(EndpointsTest, EveryEndpointSendsItsMethodPathAndExactBody) {
  for (const auto& c : Calls()) {
    SCOPED_TRACE(c.name);
    const Status status = c.call(client, ctx);
    ASSERT_TRUE(status) << status.error().Text();
    // Calls run one after another, so the last recorded request belongs to the call just made.
    const auto request = service.Requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
    if (c.body) {
      // Member order is free, so compare unordered values; equality also fixes the set of keys.
      EXPECT_EQ(nlohmann::json::parse(request.body), nlohmann::json::parse(*c.body)) << request.body;
    } else {
      EXPECT_EQ(request.body, "");
      // A request without a body must not announce a type for one either.
      EXPECT_FALSE(request.HasHeader("Content-Type"));
    }
  }
}

// Runs the same table against a service that treats the device as revoked. Pairing has a fixed 422
// answer of its own, so it must surface as an HTTP error with that status, while the other rows
// must report ErrRevoked. A wrapper that swallowed or replaced an error would fail its row.
TEST_F(EndpointsTest, ErrorsReachEveryCallerUnchanged) {
  service.SetRevoked(true);
  service.Stick("/api/print-agent/pair", Reply::Json(422, {{"code", "bad_code"}, {"message", "wrong code"}}));
  for (const auto& c : Calls()) {
    SCOPED_TRACE(c.name);
    const Status status = c.call(client, ctx);
    ASSERT_FALSE(status);
    if (c.path == "/api/print-agent/pair") {
      // Checked with ASSERT because the next line dereferences the pointer, which is null when the
      // error is not an HTTP error.
      ASSERT_NE(AsHttpError(status.error()), nullptr);
      EXPECT_EQ(AsHttpError(status.error())->Status, 422);
    } else {
      EXPECT_TRUE(status.error().Is(ErrRevoked())) << status.error().Text();
    }
  }
}

TEST_F(EndpointsTest, PairingReturnsTokenDeviceVenueAndSettingsWithoutSendingACredential) {
  // A second client with an empty token, since the fixture's client already holds one. With no
  // token the Authorization header must be missing altogether, not sent with an empty value.
  const Client pairing = Client::New(service.URL(), "", UserAgent());
  const auto reply = pairing.Pair(ctx, "123456", "Front desk", "linux", "1.2.30");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->Token, FakeService::kToken);
  EXPECT_EQ(reply->Device, (Device{1, "Front desk"}));
  EXPECT_EQ(reply->Venue, (Venue{"Test Venue", ""}));
  EXPECT_EQ(reply->Config.PaperWidth, 80);
  EXPECT_FALSE(service.Requests().back().HasHeader("Authorization"));
}

// A missing list and a null list both decode to nullopt, while [] gives a vector with no elements,
// so callers can tell "not mentioned" from "no printers". The last case also carries a key the
// decoder does not know, which must be ignored.
TEST_F(EndpointsTest, HeartbeatTellsAbsentPrintersFromAnEmptyList) {
  const VenuePrinter bar{5, "Bar", "EPSON", "bar", 58, true, true};
  struct Case {
    std::string reply;
    std::optional<std::vector<VenuePrinter>> printers;
  } cases[] = {
      {R"({})", std::nullopt},
      {R"({"printers":null})", std::nullopt},
      {R"({"printers":[]})", std::vector<VenuePrinter>{}},
      {R"({"printers":[{"id":5,"name":"Bar","system_name":"EPSON","purpose":"bar","paper_width":58,
                        "auto_print":true,"open_drawer":true,"unknown":1}]})",
       std::vector<VenuePrinter>{bar}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A queued reply serves one request, so each turn of the loop gets the body of its own case.
    service.Queue("/api/print-agent/heartbeat", Reply::Text(200, c.reply));
    const auto reply = client.Heartbeat(ctx, {}, "linux", "1.2.30");
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->Printers, c.printers);
  }
}

// Almost every value in the reply differs from what a default ServerConfig holds, so a member the
// decoder skips shows up as a mismatch. The empty payment_terminals list must come back as a
// present, empty vector rather than as nullopt.
TEST_F(EndpointsTest, ServerConfigReadsEveryMember) {
  service.Queue("/api/print-agent/heartbeat", Reply::Text(200, R"({"config":{
      "printer":"EPSON","paper_width":58,"poll_seconds":3,"heartbeat_seconds":60,"printing_enabled":true,
      "payments_enabled":true,
      "payment_terminal":{"id":3,"provider":"bog","name":"Front","transport":"lan","address":"10.0.0.5:2000",
                          "terminal_id":"T1","exchange_dir":"C:\\ex","cli_path":"pay.exe","cli_args":"--x",
                          "print_slip":true,"enabled":true,"payments_enabled":true},
      "payment_terminals":[]},
      "venue":{"name":"Cafe","logo_url":"https://cdn.example.com/logo.png"}})"));
  const auto reply = client.Heartbeat(ctx, {}, "linux", "1.2.30");
  ASSERT_TRUE(reply) << reply.error().Text();
  // Filled by position, so the order of the struct's members matters: 58, 3 and 60 are the paper
  // width, the poll seconds and the heartbeat seconds. Swapping members of the same type would
  // still compile.
  const ServerConfig want{"EPSON", 58, 3, 60, true, true, SampleTerminal(), std::vector<PaymentTerminalConfig>{}};
  EXPECT_EQ(reply->Config, want);
  EXPECT_EQ(reply->Venue, (Venue{"Cafe", "https://cdn.example.com/logo.png"}));
}

// The result has two layers: the outer one tells success from failure, the inner optional tells
// whether there is a job. All three empty forms must be a success with nothing inside.
TEST_F(EndpointsTest, NextJobIsNoneFor204NullOrAbsentJob) {
  const Json document = {{"blocks", Json::array({{{"type", "text"}, {"text", "Hi"}}})}};
  service.Queue("/api/print-agent/jobs/next", Reply::Empty(204));
  service.Queue("/api/print-agent/jobs/next", Reply::Text(200, R"({"job":null})"));
  service.Queue("/api/print-agent/jobs/next", Reply::Text(200, R"({})"));
  // Queued before the loop, yet the three prepared replies are served first, so this job arrives
  // with the fourth call.
  service.QueueJob({{"id", 9}, {"type", "receipt"}, {"printer", "EPSON"}, {"paper_width", 58}, {"document", document}});
  for (int i = 0; i < 3; ++i) {
    const auto none = client.NextJob(ctx);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value()) << i;
  }
  const auto job = client.NextJob(ctx);
  ASSERT_TRUE(job) << job.error().Text();
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->ID, 9);
  EXPECT_EQ((*job)->Type, "receipt");
  EXPECT_EQ((*job)->Printer, "EPSON");
  EXPECT_EQ((*job)->PaperWidth, 58);
  // Document is the JSON text of the document, not a parsed value, so it is compared with the
  // dumped form.
  EXPECT_EQ((*job)->Document, json::Dump(document));
  const auto drained = client.NextJob(ctx);  // the queue is empty: the service answers 204
  ASSERT_TRUE(drained);
  EXPECT_FALSE(drained->has_value());
}

// Depth 2 gives "[[]]". The tests use 100,000 levels, far above the limit of 128 that the error
// texts name.
std::string DeepArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Calls the decoder directly, with no service between. The document is taken over as raw text, so
// its spaces survive and its depth is not limited. An absent document gives an empty string, a
// null one gives "null". Keys match without regard to case and the last match wins: "Document":[1]
// followed by "document":[2] yields "[2]".
TEST(NextJobTest, TheDocumentKeepsItsBytesAndAJobWithAReadableIdIsKept) {
  const std::string deep = DeepArrays(100'000);
  const std::string spaced = R"({ "v" : 1 ,  "blocks":[ ]  })";
  struct Case {
    std::string what;
    std::string body;
    std::int64_t id;
    std::string document;
    // When a member has the wrong type the job is still returned, with its id, an empty document
    // and the reason here. An id written as "9" is read as 9 but counts as such an error too.
    std::string decodeError;  // empty: none
  };
  const Case cases[] = {
      {"bytes as sent", R"({"job":{"id":3,"document":)" + spaced + "}}", 3, spaced, ""},
      {"nested past any limit", R"({"job":{"id":4,"type":"kitchen","document":)" + deep + "}}", 4, deep, ""},
      {"the last key that matches without case", R"({"JOB":{"Document":[1],"id":5,"document":[2]}})", 5, "[2]", ""},
      {"no document", R"({"job":{"id":6}})", 6, "", ""},
      {"a null document", R"({"job":{"id":7,"document":null}})", 7, "null", ""},
      {"a wrongly typed member", R"({"job":{"id":8,"paper_width":"80","document":{}}})", 8, "",
       "field paper_width: cannot unmarshal string into integer"},
      {"an id written as a string", R"({"job":{"id":"9","document":{}}})", 9, "",
       "field id: cannot unmarshal string into integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Job> job;
    const Status s = DecodeNextJob(c.body, job);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->ID, c.id);
    EXPECT_EQ(job->Document, c.document);
    EXPECT_EQ(job->DecodeError, c.decodeError);
  }
}

// The counterpart of the test above: with no usable id there is no job to hand on, so decoding
// fails and the output stays empty. A quoted "9" can be recovered, but "nine", "-9" and the number
// 1.5 cannot. The last case shows that the depth limit still holds for members other than the
// document.
TEST(NextJobTest, AJobWithoutAReadableIdIsAnError) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"job":{"id":"nine"}})", "field job: field id: cannot unmarshal string into integer"},
      {R"({"job":{"id":"-9","type":1}})", "field job: field id: cannot unmarshal string into integer"},
      {R"({"job":{"id":1.5}})", "field job: field id: cannot unmarshal number into integer"},
      {R"({"job":5})", "field job: cannot unmarshal number into object"},
      {R"([])", "cannot unmarshal array into object"},
      {R"({"job":{"id":10,"printer":)" + DeepArrays(100'000) + "}}", "json nested deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    std::optional<Job> job;
    const Status s = DecodeNextJob(c.body, job);
    // Shows only the start of the body, since the deepest one holds 200,000 brackets.
    ASSERT_FALSE(s) << c.body.substr(0, 60);
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_FALSE(job.has_value());
  }
}

// Replies other than a job's document have no exemption from the depth limit. With status 200 the
// whole reply is refused, even though its config could be read. With status 500 the unreadable
// body costs only the message, and the error falls back to the bare status.
TEST_F(EndpointsTest, RepliesNestedTooDeepAreBadResponses) {
  const std::string deep = DeepArrays(100'000);
  service.Queue("/api/print-agent/heartbeat", Reply::Text(200, R"({"config":{},"printers":)" + deep + "}"));
  const auto beat = client.Heartbeat(ctx, {}, "linux", "1.2.30");
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().Text(), "bad server response: json nested deeper than 128 levels") << beat.error().Text();

  // An error answer's body is read as well, and a deep one is no answer of the usual kind.
  service.Queue("/api/print-agent/heartbeat", Reply::Text(500, R"({"message":)" + deep + "}"));
  const auto failed = client.Heartbeat(ctx, {}, "linux", "1.2.30");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "server error 500");
}

TEST_F(EndpointsTest, NextPaymentOperationIsNoneFor204NullOrAbsentOperation) {
  service.Queue("/api/payment-agent/operations/next", Reply::Empty(204));
  service.Queue("/api/payment-agent/operations/next", Reply::Text(200, R"({"operation":null})"));
  service.Queue("/api/payment-agent/operations/next", Reply::Text(200, R"({"other":1})"));
  service.QueueOperation({{"id", "op-1"},
                          {"attempt_id", "at-1"},
                          {"order_id", 77},
                          {"status", "pending"},
                          {"amount_cents", 1250},
                          {"currency", "GEL"},
                          {"payment_method", "card"},
                          {"provider", "bog"},
                          {"venue_payment_terminal_id", 3},
                          {"terminal", {{"id", 3}, {"provider", "bog"}}}});
  // The terminal id is null and the terminal object is absent; both must decode to an empty
  // optional, not to 0 or to a default terminal.
  service.QueueOperation({{"id", "op-2"}, {"venue_payment_terminal_id", nullptr}});
  for (int i = 0; i < 3; ++i) {
    const auto none = client.NextPaymentOperation(ctx);
    ASSERT_TRUE(none) << none.error().Text();
    EXPECT_FALSE(none->has_value()) << i;
  }
  const auto op = client.NextPaymentOperation(ctx);
  // Tests the result before looking inside it, and ends the test if either layer is empty, because
  // the lines below dereference both.
  ASSERT_TRUE(op && op->has_value());
  EXPECT_EQ((*op)->ID, "op-1");
  EXPECT_EQ((*op)->AttemptID, "at-1");
  EXPECT_EQ((*op)->OrderID, 77);
  EXPECT_EQ((*op)->Status, "pending");
  EXPECT_EQ((*op)->AmountCents, 1250);
  EXPECT_EQ((*op)->Currency, "GEL");
  EXPECT_EQ((*op)->PaymentMethod, "card");
  EXPECT_EQ((*op)->Provider, "bog");
  EXPECT_EQ((*op)->VenuePaymentTerminalID, 3);
  ASSERT_TRUE((*op)->Terminal.has_value());
  EXPECT_EQ((*op)->Terminal->ID, 3);
  const auto bare = client.NextPaymentOperation(ctx);
  ASSERT_TRUE(bare && bare->has_value());
  EXPECT_FALSE((*bare)->VenuePaymentTerminalID.has_value());
  EXPECT_FALSE((*bare)->Terminal.has_value());
}

// An operation that does not decode is handed on by its ids so that it can be refused; without a
// readable id the answer is a bad response.
TEST_F(EndpointsTest, AnUndecodableOperationComesBackWithItsIdsAndTheReason) {
  // Two things at once: the fraction 12.5 is refused as an amount, and the attempt id is still
  // found under a key in capitals.
  service.QueueOperation({{"id", "op-1"}, {"ATTEMPT_ID", "at-1"}, {"amount_cents", 12.5}});
  // The attempt id is a number here, not a string, so it comes back empty; the readable id alone
  // is enough to hand the operation on.
  service.QueueOperation({{"id", "op-2"}, {"attempt_id", 5}, {"amount_cents", "1250"}});
  // Operation ids are strings, so the number 3 is not a readable id and this operation turns into
  // an error.
  service.QueueOperation({{"id", 3}, {"amount_cents", "1250"}});

  const auto first = client.NextPaymentOperation(ctx);
  ASSERT_TRUE(first && first->has_value()) << (first ? "" : first.error().Text());
  EXPECT_EQ((*first)->ID, "op-1");
  EXPECT_EQ((*first)->AttemptID, "at-1");
  // The amount stays 0 and is not rounded or cut to 12, so no made-up sum goes with the refusal.
  EXPECT_EQ((*first)->AmountCents, 0);
  EXPECT_EQ((*first)->DecodeError, "field operation: field amount_cents: cannot unmarshal number into integer");

  const auto second = client.NextPaymentOperation(ctx);
  ASSERT_TRUE(second && second->has_value());
  EXPECT_EQ((*second)->ID, "op-2");
  EXPECT_EQ((*second)->AttemptID, "");
  EXPECT_NE((*second)->DecodeError, "");

  for (int i = 0; i < 2; ++i) {
    // The first turn receives the third queued operation, whose id is a number. The second gets an
    // operation that is a plain string and so has no members to take an id from.
    if (i == 1) service.Queue("/api/payment-agent/operations/next", Reply::Text(200, R"({"operation":"op-4"})"));
    const auto bad = client.NextPaymentOperation(ctx);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("bad server response: ")) << bad.error().Text();
  }
}

// An operation id from the service stays one segment of the report's path, whatever it holds.
TEST_F(EndpointsTest, OperationIdsAreEncodedAsOnePathSegment) {
  const PaymentResultPayload payload{.AttemptID = "a", .Status = "unknown"};
  // Letters, digits and "-", "_", "~", "." pass unchanged inside an id. An id that is just "." or
  // ".." has its dots encoded as well, because a path segment of that form means the current or
  // the parent level. Other text is encoded byte by byte, so the two-byte character becomes
  // %D0%96.
  const struct {
    std::string id;
    std::string target;
  } cases[] = {
      {"op-1_A~b.c", "/api/payment-agent/operations/op-1_A~b.c/result"},
      {"../../print-agent/unpair", "/api/payment-agent/operations/..%2F..%2Fprint-agent%2Funpair/result"},
      {"..", "/api/payment-agent/operations/%2E%2E/result"},
      {".", "/api/payment-agent/operations/%2E/result"},
      {"x#frag", "/api/payment-agent/operations/x%23frag/result"},
      {"a b?c=1&d%", "/api/payment-agent/operations/a%20b%3Fc%3D1%26d%25/result"},
      {"\xD0\x96", "/api/payment-agent/operations/%D0%96/result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    (void)client.ReportPaymentResult(ctx, c.id, payload);  // the stand-in knows only plain ids
    const auto request = service.Requests().back();
    // The target is the path as sent, still encoded, and the path is its decoded form. Checking
    // both shows that the encoding is right and that the service gets the original id back.
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.path, "/api/payment-agent/operations/" + c.id + "/result");
  }
  // Taken literally, the id "../../print-agent/unpair" would climb out of the operations path to
  // /api/print-agent/unpair/result. With its slashes encoded it stays a single segment.
  EXPECT_TRUE(service.Requests("/api/print-agent/unpair").empty());
}

// For a payment result a 200 must carry valid JSON of some kind, even [1], so plain text or an
// empty body is an error; a 204 needs no body. Ack, goodbye and unpair go by the status alone and
// accept any text with a 200, but a 500 still fails.
TEST_F(EndpointsTest, ReplyBodiesAreCheckedOnlyWhereTheyMatter) {
  const PaymentResultPayload payload{"a1", "approved", "", "", "", "", "", "", false};
  struct Case {
    const char* name;
    std::string route;
    Reply reply;
    // Capturing by reference is fine here, unlike in Calls, because the lambdas run inside this
    // test while client, ctx and payload are alive.
    std::function<Status()> call;
    const char* error;  // prefix of the error text; empty: success
  } cases[] = {
      {"result: not json", "/api/payment-agent/operations/op/result", Reply::Text(200, "ok"),
       [&] { return client.ReportPaymentResult(ctx, "op", payload); }, "bad server response: "},
      {"result: empty 200", "/api/payment-agent/operations/op/result", Reply::Text(200, ""),
       [&] { return client.ReportPaymentResult(ctx, "op", payload); }, "bad server response: "},
      {"result: 204", "/api/payment-agent/operations/op/result", Reply::Empty(204),
       [&] { return client.ReportPaymentResult(ctx, "op", payload); }, ""},
      {"result: any json", "/api/payment-agent/operations/op/result", Reply::Text(200, "[1]"),
       [&] { return client.ReportPaymentResult(ctx, "op", payload); }, ""},
      {"ack: not json", "/api/print-agent/jobs/1/ack", Reply::Text(200, "ok"),
       [&] { return client.Ack(ctx, 1, true, ""); }, ""},
      {"goodbye: not json", "/api/print-agent/goodbye", Reply::Text(200, "bye"), [&] { return client.Goodbye(ctx); },
       ""},
      {"unpair: not json", "/api/print-agent/unpair", Reply::Text(200, "bye"), [&] { return client.Unpair(ctx); }, ""},
      {"unpair: 500", "/api/print-agent/unpair", Reply::Text(500, "oops"), [&] { return client.Unpair(ctx); },
       "server error 500"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Queue(c.route, c.reply);
    const Status status = c.call();
    if (*c.error == '\0') {
      EXPECT_TRUE(status) << status.error().Text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().Text().starts_with(c.error)) << status.error().Text();
    }
  }
}

// Adding an entry returns the whole list, not just the new entry: the seeded one comes first and
// the new one is at index 1. Printer replies also carry the current settings, and a settings
// change returns them as changed.
TEST_F(EndpointsTest, ManagementCallsReturnListsAndSettings) {
  const auto added = client.AddPrinter(ctx, "EPSON TM", "receipt", 58);
  ASSERT_TRUE(added) << added.error().Text();
  ASSERT_EQ(added->Printers.size(), 2u);
  EXPECT_EQ(added->Printers[1].SystemName, "EPSON TM");
  EXPECT_EQ(added->Printers[1].PaperWidth, 58);
  EXPECT_EQ(added->Config.PaperWidth, 80);

  const auto missing = client.DeletePrinter(ctx, 999);
  ASSERT_FALSE(missing);
  ASSERT_NE(AsHttpError(missing.error()), nullptr);
  EXPECT_EQ(AsHttpError(missing.error())->Status, 404);

  const auto terminals = client.AddPaymentTerminal(ctx, SampleTerminal());
  ASSERT_TRUE(terminals) << terminals.error().Text();
  ASSERT_EQ(terminals->PaymentTerminals.size(), 2u);
  EXPECT_EQ(terminals->PaymentTerminals[1].Provider, "bog");

  SettingsChange change;
  change.PaperWidth = 58;
  const auto settings = client.Settings(ctx, change);
  ASSERT_TRUE(settings) << settings.error().Text();
  EXPECT_EQ(settings->PaperWidth, 58);

  // Without a "config" in the answer the callers still get one, empty.
  service.Queue("/api/print-agent/printers", Reply::Text(200, R"({"printers":[]})"));
  const auto bare = client.ListPrinters(ctx);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_EQ(bare->Config, ServerConfig{});
}

// Compares the dumped text, so the order of members counts here, unlike in the endpoint test,
// which compares parsed values. What counts as empty depends on the type: a ServerConfig still
// writes its empty printer, zeros and false flags, and leaves out only the terminal members.
TEST(MessagesTest, WritersLeaveOutEmptyMembersInTableOrder) {
  PaymentTerminalConfig unsaved = SampleTerminal();
  // An id of 0 stands for a terminal without an id, and the writer leaves the key out.
  unsaved.ID = 0;
  ServerConfig withList;
  withList.PaymentTerminals = std::vector<PaymentTerminalConfig>{SampleTerminal()};
  ServerConfig emptyList;
  // A present but empty list is written like an absent one. Reading keeps the two apart, so the
  // difference does not survive being written and read again.
  emptyList.PaymentTerminals = std::vector<PaymentTerminalConfig>{};
  // Has the closing brace but no opening one, so a case can put either "{" or the id member in
  // front.
  const std::string terminalMembers =
      R"("provider":"bog","name":"Front","transport":"lan","address":"10.0.0.5:2000","terminal_id":"T1",)"
      R"("exchange_dir":"C:\\ex","cli_path":"pay.exe","cli_args":"--x","print_slip":true,"enabled":true,)"
      R"("payments_enabled":true})";
  // The other way round: opened but not closed, so that a case can append the terminal list before
  // the final brace.
  const std::string configMembers =
      R"({"printer":"","paper_width":0,"poll_seconds":0,"heartbeat_seconds":0,"printing_enabled":false,)"
      R"("payments_enabled":false)";
  struct Case {
    Json written;
    std::string want;
  } cases[] = {
      {ToJson(SampleTerminal()), R"({"id":3,)" + terminalMembers},
      {ToJson(unsaved), "{" + terminalMembers},
      {ToJson(ServerConfig{}), configMembers + "}"},
      {ToJson(emptyList), configMembers + "}"},
      {ToJson(withList), configMembers + R"(,"payment_terminals":[{"id":3,)" + terminalMembers + "]}"},
      {ToJson(PaymentResultPayload{"a1", "declined", "", "", "", "", "", "", false}),
       R"({"attempt_id":"a1","status":"declined"})"},
      {ToJson(PaymentResultPayload{"a1", "approved", "tx", "", "", "00", "", "", true}),
       R"({"attempt_id":"a1","status":"approved","provider_transaction_id":"tx","result_code":"00",)"
       R"("pay_started":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Dump(c.written), c.want);
}

}  // namespace
}  // namespace orbika::api
