// The control panel of the real program, as the page uses it: the program started headless prints
// its address, and every operation is called over the bridge with real HTTP on loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "e2e.h"
#include "panel.h"
#include "platform/files.h"
#include "platform/hostname.h"
#include "platform/http.h"
#include "platform/os.h"
#include "platform/window.h"
#include "render/png.h"
#include "render/receipt.h"
#include "sni_host.h"

namespace orbika::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::kSettings;

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

class PanelE2E : public ::testing::Test {
 protected:
  PanelE2E() {
    // The same token is saved by PairOnDisk, so an agent paired on disk presents what the service
    // requires.
    service_.RequireToken(std::string(kDeviceToken));
    // The markup lets the tests see that a venue's name passes through unchanged, in the state and
    // in the tray's tooltip.
    service_.SetVenue({{"name", "Cafe <b>Tbilisi</b>"}, {"logo_url", ""}});
    auto sink = TcpSink::Start();
    EXPECT_TRUE(sink.ok());
    sink_ = std::move(*sink);
    // The browser is a script that notes what it was asked to open.
    const fs::path bin = home_.path() / "bin";
    fs::create_directories(bin);
    const fs::path opener = bin / "xdg-open";
    // "$0.log" becomes xdg-open.log beside the script. It gets one line per argument, and ">>"
    // appends, so the log gathers the addresses of the whole test and Opened can count them.
    EXPECT_TRUE(platform::WriteFileAtomic(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$0.log\"\n").ok());
    // Without the execute permission a search of PATH would not run the script.
    fs::permissions(opener, fs::perms::owner_all);
    // The directory goes in front, so this xdg-open is found before an installed one; the rest of
    // PATH stays usable. The agent inherits the variable, so it has to be set before the start.
    home_.env().Set("PATH", bin.string() + ":" + std::getenv("PATH"));
  }

  // Writes what a finished pairing leaves behind, a configuration and a token, so that the agent
  // comes up paired without the Pair operation. Call it before StartAgent. A failed ASSERT here
  // returns from this helper only, not from the test that called it.
  void PairOnDisk() {
    const auto [cfg, saved] = config::Update([&](config::Config& c) {
      c.Server = service_.URL();
      c.DeviceID = 7;
      c.DeviceName = "Till";
      // Shorter than the name the service gives, so a test can tell the stored name from the one
      // fetched later.
      c.VenueName = "Cafe";
      c.Printer = "tcp://" + sink_->address();
      c.NetworkPrinters = std::vector<std::string>{sink_->address()};
    });
    ASSERT_TRUE(saved.ok());
    ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());
  }

  // Starts the program headless and reads its control panel's address.
  std::optional<Panel> StartAgent(std::vector<std::string> args = {"--headless", "--no-autostart"}) {
    // The counter gives each start a file of its own, out0.txt, then out1.txt, so the wait below
    // cannot be satisfied by a line from an earlier start.
    const fs::path out = home_.path() / ("out" + std::to_string(started_++) + ".txt");
    auto agent = AgentProcess::Start(kAgent, std::move(args), out);
    EXPECT_TRUE(agent.ok());
    if (!agent) return std::nullopt;
    // Kept in the fixture, because tests later call Wait or Terminate on it and read its process
    // id.
    agent_ = std::move(*agent);
    // Waiting for the newline means the line is complete; reading sooner could cut the address
    // short.
    if (!WaitForText(out, "\n")) {
      ADD_FAILURE() << "no control panel line; stderr: " << agent_->Wait()->err;
      return std::nullopt;
    }
    return Panel::FromLine(ReadText(out));
  }

  // Returns the script's log as lines, in the order written. Tests also call it before anything
  // was opened and expect an empty list then.
  std::vector<std::string> Opened() const {
    std::vector<std::string> lines;
    const std::string text = ReadText(home_.path() / "bin" / "xdg-open.log");
    // Relies on the newline the script puts after each argument. For "a\nb\n" the position goes 0,
    // 2, 4 and the loop ends, 4 being the size.
    for (std::size_t pos = 0; pos < text.size();) {
      const auto eol = text.find('\n', pos);
      lines.push_back(text.substr(pos, eol - pos));
      pos = eol + 1;
    }
    return lines;
  }

  // What a fresh computer shows, with `changes` made to it.
  static Json FreshState(const std::function<void(Json&)>& changes = nullptr) {
    // The test compares dump() texts, so a key too many, a key missing or a changed type (80
    // against "80") fails as surely as a wrong value. The version, build date, host name and
    // system come from the program's own functions, so the expectation holds on another machine or
    // build.
    Json state = {
        {"lang", "en"},
        {"version", std::string(Version())},
        {"build_date", std::string(BuildDate())},
        {"arch", "Linux"},
        {"paired", false},
        {"venue", ""},
        {"device", ""},
        {"hostname", platform::HostName()},
        {"printer", ""},
        {"paper_width", 80},
        {"printers", Json::array()},
        {"virtual_printers", Json::array()},
        {"network_printers", Json::array()},
        {"online", false},
        {"running", false},
        {"printing_enabled", false},
        {"payments_enabled", false},
        {"payment_mode", ""},
        {"pay_print_slip", true},
        {"needs_move", false},
        {"autostart", false},
        {"os", platform::kOsName},
        {"dock_icon", true},
        {"tray_icon", true},
        {"theme", "system"},
        {"server", ORBIKA_DEFAULT_SERVER},
        {"update_available", false},
        {"update_ready", false},
        {"update_busy", false},
        {"update_auto_check", true},
        {"update_auto_install", false},
        {"update_install_hour", 0},
    };
    // Runs last, so it can replace or erase any default. The check is needed because calling an
    // empty std::function throws.
    if (changes) changes(state);
    return state;
  }

  // Declared first, so it is built before the other members and destroyed after them: the home
  // directory outlasts the agent's handle, the sink and the service.
  TempHome home_;
  FakeService service_;
  std::unique_ptr<TcpSink> sink_;
  // Empty until StartAgent has started a process, so tests assert the returned panel before they
  // use it.
  std::optional<AgentProcess> agent_;
  int started_ = 0;
};

// Starts without PairOnDisk, compares the untouched state, then takes Pair through its failures
// before one attempt succeeds.
TEST_F(PanelE2E, AFreshComputerIsPairedThroughThePanel) {
  // Fixes the language that FreshState expects, whatever the machine's own is.
  home_.env().Set("ORBIKA_AGENT_LANG", "en");
  auto panel = StartAgent();
  ASSERT_TRUE(panel);
  // Nothing listens at the default server, so the update check at start may have failed by now.
  Json fresh = panel->Op("State");
  fresh.erase("update_error");
  EXPECT_EQ(fresh.dump(), FreshState().dump());
  // Opened before the pairing, so that the state change which the pairing causes can be heard at
  // the end.
  Events events(*panel);

  // Refused before the service is asked, refused by it, rate-limited, unreachable.
  Json r = panel->Op("Pair", {"   ", ""});
  EXPECT_EQ(r["error"], "bad_code");
  EXPECT_EQ(r["state"]["paired"], false);
  // Changes the stored server while the agent runs. The next Pair has to reach the fake service
  // without a restart, which the request count below confirms.
  ASSERT_TRUE(config::Update([&](config::Config& c) { c.Server = service_.URL(); }).second.ok());
  // A 422 from the service gives the same code as the blank input refused earlier, so the page
  // needs one message for both. A 429 becomes "too_many" and a dropped connection becomes
  // "network".
  service_.Queue(kPairRoute, Reply::Json(422, {{"message", "invalid code"}}));
  EXPECT_EQ(panel->Op("Pair", {"111 111", ""})["error"], "bad_code");
  service_.Queue(kPairRoute, Reply::Json(429, {{"message", "slow down"}}));
  EXPECT_EQ(panel->Op("Pair", {"111 111", ""})["error"], "too_many");
  service_.Queue(kPairRoute, Reply::HangUp());
  r = panel->Op("Pair", {"111 111", ""});
  EXPECT_EQ(r["error"], "network");
  // A network failure also has to carry some text about its cause; the wording is left open.
  EXPECT_FALSE(r["detail"].get<std::string>().empty());
  // Four attempts but three requests: the blank code never left the agent.
  EXPECT_EQ(service_.Requests(kPairRoute).size(), 3u);

  // No reply is queued for this attempt, so the fake service answers in its usual way and the
  // pairing succeeds.
  r = panel->Op("Pair", {"483 920", "Front till"});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["state"]["paired"], true);
  EXPECT_EQ(r["state"]["venue"], "Cafe <b>Tbilisi</b>");
  EXPECT_EQ(service_.Requests(kPairRoute).back().Json()["name"], "Front till");
  // The loop starts and the page hears of it.
  EXPECT_TRUE(service_.WaitFor(kHeartbeat));
  // Both flags are asked of one event, since an event sent right after the pairing may show the
  // computer paired but not yet online.
  EXPECT_TRUE(events.Next("state", [](const Json& s) { return s["paired"] == true && s["online"] == true; }));
}

// The terminal, the venue's printer, the settings and a job are all in place before the start, so
// the agent finds them as it comes up.
TEST_F(PanelE2E, APairedComputersStateHasItsHistoryPrintersAndTerminals) {
  home_.env().Set("ORBIKA_AGENT_LANG", "ka");
  PairOnDisk();
  ASSERT_TRUE(config::Update([](config::Config& c) {
                c.PaymentTerminals = {{.Provider = "cli", .Name = "Front", .CLIPath = "/opt/pay", .Enabled = true}};
              }).second.ok());
  // This printer's width of 58 is its own: the state's top-level "paper_width" is still expected
  // to be 80.
  service_.SetPrinters(Json::array({{{"id", 5},
                                     {"name", "Kitchen"},
                                     {"system_name", "tcp://" + sink_->address()},
                                     {"purpose", "kitchen"},
                                     {"paper_width", 58},
                                     {"auto_print", true},
                                     {"open_drawer", false}}}));
  // Starts from the service's current settings and replaces one key, so the others keep the values
  // the agent otherwise gets.
  Json settings = service_.Config();
  settings["printer"] = "tcp://" + sink_->address();
  service_.SetConfig(settings);
  service_.QueueJob({{"id", 41},
                     {"type", "receipt"},
                     {"document", {{"v", 1}, {"blocks", Json::array({{{"t", "text"}, {"text", "Hi"}}})}}}});
  auto panel = StartAgent();
  ASSERT_TRUE(panel);
  // The acknowledgement shows that the agent has dealt with the job; before it, the state could
  // not be expected to hold a history.
  ASSERT_TRUE(service_.WaitFor("/api/print-agent/jobs/41/ack"));

  Json state;
  // The job may enter the state a little after the service has its acknowledgement, so the state
  // is polled: up to 200 rounds with 50 ms pauses, about 10 s besides the calls themselves.
  for (int i = 0; i < 200 && !state.contains("jobs"); ++i) {
    state = panel->Op("State");
    if (!state.contains("jobs")) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(state.contains("jobs")) << state.dump();
  const std::string printer = "tcp://" + sink_->address();
  // Every key in its place; only the values that depend on the moment are copied from the answer.
  Json expected = {
      {"lang", "ka"},
      {"version", std::string(Version())},
      {"build_date", std::string(BuildDate())},
      {"arch", "Linux"},
      {"paired", true},
      {"venue", "Cafe <b>Tbilisi</b>"},  // the service's name replaces the one stored at pairing
      {"device", "Till"},
      {"hostname", platform::HostName()},
      {"printer", printer},
      {"paper_width", 80},
      {"printers", Json::array({printer})},
      {"virtual_printers", Json::array()},
      {"network_printers", Json::array({sink_->address()})},
      {"online", true},
      {"running", true},
      {"last_job", state["last_job"]},
      {"printing_enabled", true},
      {"payments_enabled", false},
      {"payment_mode", "ecr:cli"},
      {"pay_provider", "cli"},
      {"pay_name", "Front"},
      {"pay_cli_path", "/opt/pay"},
      {"pay_print_slip", true},
      // The service may have given the terminal its id meanwhile.
      {"payment_terminals", state["payment_terminals"]},
      {"venue_printers", Json::array({{{"id", 5},
                                       {"name", "Kitchen"},
                                       {"system_name", printer},
                                       {"purpose", "kitchen"},
                                       {"paper_width", 58},
                                       {"auto_print", true},
                                       {"open_drawer", false}}})},
      {"jobs", state["jobs"]},
      {"rtt_ms", state["rtt_ms"]},
      {"started_at", state["started_at"]},
      {"needs_move", false},
      {"autostart", false},
      {"os", platform::kOsName},
      {"dock_icon", true},
      {"tray_icon", true},
      {"theme", "system"},
      {"server", service_.URL()},
      {"update_available", false},
      {"update_ready", false},
      {"update_busy", false},
      {"update_auto_check", true},
      {"update_auto_install", false},
      {"update_install_hour", 0},
  };
  if (!state.contains("rtt_ms")) expected.erase("rtt_ms");
  EXPECT_EQ(state.dump(), expected.dump());
  // Values copied from the answer into the expectation match themselves, so what they hold is
  // checked separately from here on.
  EXPECT_EQ(state["jobs"][0]["id"], 41);
  EXPECT_EQ(state["last_job"]["ok"], true) << state["last_job"];
  EXPECT_EQ(state["payment_terminals"][0]["cli_path"], "/opt/pay");
  EXPECT_EQ(state["venue_printers"][0]["system_name"], printer);
  // The final "Z" marks the time as UTC.
  EXPECT_TRUE(state["started_at"].get<std::string>().ends_with("Z"));
}

// The page shows what a printed job put on paper: its own 58 mm width, not the configured 80.
TEST_F(PanelE2E, APrintedJobsPreviewIsItsDots) {
  PairOnDisk();
  // Used twice: sent to the agent as the job's document and drawn by the test itself for the
  // expected picture.
  const Json document = {{"v", 1},
                         {"blocks", Json::array({{{"t", "text"}, {"text", "Заказ #12"}, {"bold", true}},
                                                 {{"t", "row"}, {"left", "Хачапури"}, {"right", "18.00"}}})}};
  Json settings = service_.Config();
  settings["printer"] = "tcp://" + sink_->address();
  service_.SetConfig(settings);
  service_.QueueJob({{"id", 42}, {"type", "receipt"}, {"paper_width", 58}, {"document", document}});
  auto panel = StartAgent();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(service_.WaitFor("/api/print-agent/jobs/42/ack"));

  Json state;
  for (int i = 0; i < 200 && !state.contains("jobs"); ++i) {
    state = panel->Op("State");
    if (!state.contains("jobs")) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(state.contains("jobs")) << state.dump();
  EXPECT_EQ(state["jobs"][0]["id"], 42);
  // The flag tells the page that there is a picture to ask for with ReceiptPreview.
  EXPECT_EQ(state["jobs"][0]["preview"], true) << state["jobs"];

  // The test draws the same document with the program's own renderer, at the job's 58. Equality
  // therefore proves which document and width the preview has, not that the drawing looks right;
  // one drawn for 80 would not match.
  const auto png = render::ReceiptPNG(*render::LoadDocument(json::Dump(document)), 58);
  ASSERT_TRUE(png);
  EXPECT_EQ(panel->Op("ReceiptPreview", {42}),
            (Json{{"ok", true}, {"data_url", "data:image/png;base64," + Base64(*png)}}));
  // No job 43 was queued. Comparing the whole object also shows that a refusal carries nothing but
  // these two keys.
  EXPECT_EQ(panel->Op("ReceiptPreview", {43}), (Json{{"ok", false}, {"error", "not_found"}}));
}

// Runs a table of operations against one agent, then checks what they left behind. The order
// matters throughout: the calls that need a pairing come before Unpair, and Quit comes last
// because it ends the process.
TEST_F(PanelE2E, EveryOperationAnswersThroughTheBridge) {
  PairOnDisk();
  auto panel = StartAgent();
  ASSERT_TRUE(panel);
  // A heartbeat shows that the agent is running its loop with the service before the operations
  // begin.
  ASSERT_TRUE(service_.WaitFor(kHeartbeat));
  // Gives the file_exchange terminal test a real directory, which has to exist until the table has
  // run.
  const TempDir exchange;
  const std::string printer = "tcp://" + sink_->address();

  // Rows build on earlier ones. The same address added twice succeeds both times, the second time
  // with "already_added"; the venue printer with id 1 is updated and removed after the row that
  // adds one. Moving a row can change what later rows should expect.
  const struct {
    std::string op;
    Json args;
    Json expected;  // "ok" true, or the error code; with "detail" when it matters
  } calls[] = {
      {"CheckServer", Json::array(), {{"ok", true}}},
      {"TestPrint", Json::array(), {{"ok", true}}},
      {"TestPrinter", {sink_->address(), "kitchen"}, {{"ok", true}}},
      {"TestPrinter", {"Nowhere", ""}, {{"ok", false}, {"error", "no_printer"}}},
      {"AddNetworkPrinter", {"127.0.0.1:9"}, {{"ok", true}}},
      {"AddNetworkPrinter", {"127.0.0.1:9"}, {{"ok", true}, {"detail", "already_added"}}},
      {"AddNetworkPrinter", {"bad host"}, {{"ok", false}, {"error", "bad_addr"}}},
      {"RemoveNetworkPrinter", {"tcp://127.0.0.1:9"}, {{"ok", true}}},
      {"SetPrinter", {printer}, {{"ok", true}}},
      {"SetPaperWidth", {58}, {{"ok", true}}},
      {"SetPaperWidth", {76}, {{"ok", false}, {"error", "save_failed"}, {"detail", "invalid paper width"}}},
      {"SetPrintingEnabled", {true}, {{"ok", true}}},
      {"AddVenuePrinter", {printer, "bar", 80}, {{"ok", true}}},
      {"UpdateVenuePrinter", {1, "kitchen", 58, false}, {{"ok", true}}},
      {"RemoveVenuePrinter", {1}, {{"ok", true}}},
      {"RefreshPrinters", Json::array(), {{"ok", true}}},
      {"SetPaymentsEnabled", {true}, {{"ok", true}}},
      {"SavePaymentTerminal",
       {0, "lan_ecr", "LAN", "127.0.0.1:20007", "T1", "", "", "", "Front", true},
       {{"ok", true}}},
      {"SavePaymentTerminal", {0, "cli", "", "", "", "", "", "", "", true}, {{"ok", false}, {"error", "need_cli"}}},
      {"SetPaymentTerminalEnabled", {0, false}, {{"ok", true}}},
      {"ConfirmPaymentTerminal", {424242}, {{"ok", false}, {"error", "not_found"}}},
      {"TestPaymentTerminal",
       {"file_exchange", "", "", exchange.path().string(), ""},
       {{"ok", true}, {"detail", "reachable"}}},
      {"ClearPaymentTerminal", {0}, {{"ok", true}}},
      {"SetAutostart", {true}, {{"ok", true}}},
      {"SetAutostart", {false}, {{"ok", true}}},
      {"SetLanguage", {"ru"}, {{"ok", true}}},
      {"SetLanguage", {"de"}, {{"ok", false}, {"error", "save_failed"}}},
      {"SetTheme", {"dark"}, {{"ok", true}}},
      {"SetDockIcon", {false}, {{"ok", true}}},
      {"SetTrayIcon", {false}, {{"ok", true}}},
  };
  for (const auto& c : calls) {
    // Names the operation and its arguments in a failure, since all rows share the same checks.
    SCOPED_TRACE(c.op + " " + c.args.dump());
    const Json r = panel->Op(c.op, c.args);
    // Stops the test here, because the lookups below need an object.
    ASSERT_TRUE(r.is_object()) << r.dump();
    EXPECT_EQ(r["ok"], c.expected["ok"]) << r["error"] << ": " << r["detail"];
    // A row checks only what it names. Refusing the language "de" names an error but no detail, so
    // its detail is not compared.
    if (c.expected.contains("error")) {
      EXPECT_EQ(r["error"], c.expected["error"]);
    }
    if (c.expected.contains("detail")) {
      EXPECT_EQ(r["detail"], c.expected["detail"]);
    }
    // Refused operations have to return the state too, not just the successful ones.
    EXPECT_TRUE(r["state"].is_object());
  }
  EXPECT_GE(sink_->Received().size(), 2u);  // the two test prints

  // A refused call must leave the last accepted value in place: the language was set to "ru" and
  // then refused "de", so it is "ru"; the width took 58 and refused 76, so it is 58. Autostart was
  // switched on and off again.
  const Json state = panel->Op("State");
  EXPECT_EQ(state["lang"], "ru");
  EXPECT_EQ(state["theme"], "dark");
  EXPECT_EQ(state["dock_icon"], false);
  EXPECT_EQ(state["tray_icon"], false);
  EXPECT_EQ(state["paper_width"], 58);
  EXPECT_EQ(state["autostart"], false);
  // The terminal saved in the table was cleared there, and the refused "cli" one must not have
  // been stored.
  EXPECT_FALSE(state.contains("payment_terminals"));

  const Json providers = panel->Op("PaymentProviders");
  ASSERT_TRUE(providers.is_array());
  EXPECT_FALSE(providers.empty());

  // Operations without a value answer null; the browser opens the support and website pages.
  EXPECT_TRUE(panel->Op("OpenSupport").is_null());
  EXPECT_TRUE(panel->Op("OpenWebsite").is_null());
  EXPECT_TRUE(panel->Op("HideWindow").is_null());
  // Each opens a browser of its own without waiting for it, so the two may arrive in either order.
  ASSERT_TRUE(WaitForText(home_.path() / "bin" / "xdg-open.log", "/integrations"));
  ASSERT_TRUE(WaitForText(home_.path() / "bin" / "xdg-open.log", "/support"));
  auto opened = Opened();
  // Sorting gives a fixed order to compare with. The service's plain HTTP address comes first,
  // because at the fifth character ":" sorts before the "s" of "https". The support page's path
  // carries "ru", the language set in the table.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{service_.URL() + "/integrations", "https://orbika.app/ru/support"}));

  // The length is given because the text contains zero bytes: built from the literal alone, the
  // string would end after the 8 bytes of the PNG signature instead of 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // Served with a general content type, while the answer must say image/png, so the type has to
  // come from the bytes and not from the header.
  service_.Stick("/logo.png", {.body = png, .contentType = "application/octet-stream"});
  const Json logo = panel->Op("FetchVenueLogo", {service_.URL() + "/logo.png"});
  EXPECT_EQ(logo["ok"], true);
  EXPECT_TRUE(logo["data_url"].get<std::string>().starts_with("data:image/png;base64,"));
  // An address that is not HTTP is refused with a code of its own.
  EXPECT_EQ(panel->Op("FetchVenueLogo", {"ftp://example.com/logo.png"})["error"], "bad_url");

  const Json unpaired = panel->Op("Unpair");
  EXPECT_EQ(unpaired["ok"], true);
  EXPECT_EQ(unpaired["state"]["paired"], false);
  // The same operation succeeded as the first row of the table, so the difference comes from
  // unpairing.
  EXPECT_EQ(panel->Op("CheckServer")["error"], "not_paired");

  EXPECT_TRUE(panel->Op("Quit").is_null());
  const auto outcome = agent_->Wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exitCode, 0) << outcome->err;
  // The secret opens the panel: it never reaches the log.
  const std::string log = ReadText(config::LogPath());
  // Shows that the log was found and holds this run's lines. Without it, the next check would pass
  // on an empty log.
  EXPECT_TRUE(Contains(log, "unpaired from the app"));
  EXPECT_FALSE(Contains(log, panel->secret()));
}

// Each request departs from a good one in one respect, so that its status points at the check that
// refused it.
TEST_F(PanelE2E, TheBridgeRefusesWhatThePageWouldNeverSend) {
  auto panel = StartAgent();
  ASSERT_TRUE(panel);
  // The real secret goes with the later cases, which would otherwise end at 401 before reaching
  // the check they are about.
  const std::string session = "X-Orbika-Session: " + panel->secret();
  // Takes what follows the last colon, since the scheme has a colon too: an origin ending in
  // ":4321" gives "4321". The case with a foreign Host keeps this port, so just the name differs.
  const std::string port = panel->origin().substr(panel->origin().rfind(':') + 1);
  // The last two cases name real operations with bad arguments: an empty array where SetLanguage
  // takes one value, and the string "58" where SetPaperWidth takes a number.
  const struct {
    const char* what;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {"no secret", "POST", "/bridge/State", {}, "[]", 401},
      {"wrong secret", "POST", "/bridge/State", {"X-Orbika-Session: " + std::string(43, 'A')}, "[]", 401},
      {"another site's page", "POST", "/bridge/State", {session, "Origin: http://evil.example"}, "[]", 403},
      {"a rebound name", "POST", "/bridge/State", {session, "Host: evil.example:" + port}, "[]", 421},
      {"unknown operation", "POST", "/bridge/Format", {session}, "[]", 404},
      {"not a POST", "GET", "/bridge/State", {session}, "", 405},
      {"wrong arity", "POST", "/bridge/SetLanguage", {session}, "[]", 400},
      {"wrong type", "POST", "/bridge/SetPaperWidth", {session}, "[\"58\"]", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A body is passed with POST alone; the GET case goes out without one.
    const Answer answer =
        panel->Raw(c.method, c.path, c.method == "POST" ? std::optional(c.body) : std::nullopt, c.headers);
    EXPECT_EQ(answer.status, c.status);
  }
  // A correct request still works after all the refusals, so none of them closed the bridge to the
  // page.
  EXPECT_EQ(panel->Call("State").status, 200);
}

// Two more copies are started while the first one runs. Both must print the first one's address
// and end with 0, and they differ in whether the browser is opened.
TEST_F(PanelE2E, ALaterLaunchIsToldWhereThePanelIs) {
  auto panel = StartAgent();
  ASSERT_TRUE(panel);

  // As autostart starts it: told, nothing opened.
  auto hidden = AgentProcess::Start(kAgent, {"--hidden", "--no-autostart"});
  ASSERT_TRUE(hidden.ok());
  const auto quiet = hidden->Wait();
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ(quiet->exitCode, 0) << quiet->err;
  EXPECT_EQ(quiet->out, std::string(kPanelPrefix) + panel->address() + "\n");
  // Has to be checked before the plain launch below, which does open the browser.
  EXPECT_TRUE(Opened().empty());

  // As a person starts it: the panel opens in the browser.
  auto plain = AgentProcess::Start(kAgent, {"--no-autostart"});
  ASSERT_TRUE(plain.ok());
  const auto shown = plain->Wait();
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(shown->exitCode, 0) << shown->err;
  EXPECT_EQ(shown->out, std::string(kPanelPrefix) + panel->address() + "\n");
  // The launch may end before the script has written its line, so the log is awaited rather than
  // read at once. The secret is part of the address.
  ASSERT_TRUE(WaitForText(home_.path() / "bin" / "xdg-open.log", panel->secret()));
  // One entry in all: the plain launch opened the panel once, and the hidden one added nothing
  // late.
  EXPECT_EQ(Opened(), std::vector<std::string>{panel->address()});

  // The first copy has outlived both launches, and being told to terminate also counts as a clean
  // end, with exit code 0.
  agent_->Terminate();
  const auto outcome = agent_->Wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exitCode, 0);
}

// The program started as the desktop starts it, on a session bus with a stand-in panel. Without a
// display the window cannot be, and the browser (a script here) shows the panel in its place.
class PanelTrayE2E : public PanelE2E {
 protected:
  PanelTrayE2E() {
    // The base constructor has already run, so the home's environment exists. The agent inherits
    // it at StartAgent, after these are gone.
    home_.env().Unset("DISPLAY");
    home_.env().Unset("WAYLAND_DISPLAY");
  }

  // The menu's labels, in order, separators as "—".
  std::vector<std::string> Labels() {
    std::uint32_t revision = 0;
    std::vector<std::string> labels;
    // Asks for two properties only. An entry that has a "type" is taken as a separator; any other
    // must have a label, as at() throws without one.
    for (const auto& entry : host_.Layout(Item(), revision, {"label", "type"}).children) {
      labels.push_back(entry.properties.count("type") ? "—" : entry.properties.at("label"));
    }
    return labels;
  }

  // Whether the menu came to read `wanted` within a generous limit.
  bool MenuReads(const std::vector<std::string>& wanted) {
    // The menu changes some time after the operation that caused it has answered, so it is read
    // again and again: 200 rounds with 100 ms pauses, about 20 s besides the calls.
    for (int i = 0; i < 200; ++i) {
      if (Labels() == wanted) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the menu reads " << ::testing::PrintToString(Labels());
    return false;
  }

  // The menu entry labelled `label`.
  dbus_int32_t EntryId(const std::string& label) {
    // Looked up afresh for each click, because labels follow the language: the text must be the
    // one the menu shows now. An unknown label records a failure and gives -1.
    std::uint32_t revision = 0;
    for (const auto& entry : host_.Layout(Item(), revision, {"label"}).children) {
      if (entry.properties.count("label") && entry.properties.at("label") == label) return entry.id;
    }
    ADD_FAILURE() << "no menu entry " << label;
    return -1;
  }

  // The first registered tray item, or an empty string when there is none. The tests wait for an
  // item to register before they rely on it.
  std::string Item() {
    const auto items = watcher_.Now().items;
    return items.empty() ? std::string() : *items.begin();
  }

  testing::Watcher watcher_;
  testing::Host host_;
};

// Takes one agent through unpaired, online, two changes of language and a failing service, reading
// the menu after each step, and then clicks two entries.
TEST_F(PanelTrayE2E, TheTrayShowsTheConnectionInTheLanguageAndItsMenuDrivesThePage) {
  home_.env().Set("ORBIKA_AGENT_LANG", "en");
  // One second for polling and heartbeats lets a change in the connection reach the menu well
  // within the limit of MenuReads.
  service_.SetConfig({{"printer", ""}, {"poll_seconds", 1}, {"heartbeat_seconds", 1}, {"printing_enabled", true}});
  ASSERT_TRUE(config::Update([&](config::Config& c) { c.Server = service_.URL(); }).second.ok());
  // Must come before the start: a hidden start that finds no panel shows the window instead, and
  // the check below that nothing was opened would fail.
  watcher_.Own();
  auto panel = StartAgent({"--hidden", "--no-autostart"});
  ASSERT_TRUE(panel);
  ASSERT_TRUE(watcher_.WaitFor([](const testing::Watcher::State& s) { return s.items.size() == 1; }));
  const std::vector<std::string> unpaired = {
      "○ Not connected", "—", "Open application", "Settings", "About", "—", "Quit"};
  ASSERT_TRUE(MenuReads(unpaired));
  // The title is plain text to panels; the venue's markup stays text.
  EXPECT_EQ(host_.ToolTip(Item()).first, "Orbika Agent — ○ Not connected");
  // A panel shows the icon: started hidden, nothing was opened.
  EXPECT_TRUE(Opened().empty());

  const Json paired = panel->Op("Pair", {"123456", "Till"});
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  // Pairing may change the status line alone, so the expected menu is the unpaired one with its
  // first entry replaced.
  std::vector<std::string> online = unpaired;
  online[0] = "● Online";
  ASSERT_TRUE(MenuReads(online));
  // Once paired, the title names the venue instead of the status.
  EXPECT_EQ(host_.ToolTip(Item()).first, "Orbika Agent — Cafe <b>Tbilisi</b>");

  ASSERT_EQ(panel->Op("SetLanguage", {"ka"})["ok"], true);
  // The status line and the entries change together in the running program, with no restart.
  ASSERT_TRUE(MenuReads({"● ონლაინ", "—", "აპლიკაციის გახსნა", "პარამეტრები", "პროგრამის შესახებ", "—", "გასვლა"}));
  ASSERT_EQ(panel->Op("SetLanguage", {"ru"})["ok"], true);
  ASSERT_TRUE(MenuReads({"● Онлайн", "—", "Открыть приложение", "Настройки", "О программе", "—", "Выход"}));

  service_.Stick("/api/print-agent/heartbeat", Reply::Json(503, {{"code", "unavailable"}}));
  // The heartbeat and the request for jobs both fail, so neither can go on showing the service as
  // reachable.
  service_.Stick("/api/print-agent/jobs/next", Reply::Json(503, {{"code", "unavailable"}}));
  ASSERT_TRUE(MenuReads({"○ Нет связи", "—", "Открыть приложение", "Настройки", "О программе", "—", "Выход"}));
  // A lost connection is not an unpairing: the title keeps the venue's name while the status line
  // changes.
  EXPECT_EQ(host_.ToolTip(Item()).first, "Orbika Agent — Cafe <b>Tbilisi</b>");

  // About shows the window (the browser stands in for it) and switches the page to its tab.
  // The page listens before the click: a change it hears proves it. The stream may open after a
  // change, so changes are made until one is heard.
  Events events(*panel);
  bool listening = false;
  for (int i = 0; i < 20 && !listening; ++i) {
    // Alternates light (0, 2, 4...) and dark (1, 3, 5...), so each call really changes the theme.
    // With up to 500 ms of listening per round, 20 rounds give up about 10 s.
    panel->Op("SetTheme", {i % 2 ? "dark" : "light"});
    listening = events.Next("state", nullptr, 500ms).has_value();
  }
  ASSERT_TRUE(listening);
  // The menu is still in Russian here, so the entry is found by its Russian label.
  EXPECT_EQ(host_.Click(Item(), EntryId("О программе")), "");
  const auto navigate = events.Next("navigate");
  ASSERT_TRUE(navigate);
  EXPECT_EQ(*navigate, "about");
  // The click shows the panel as well as switching its tab: the address arrives at the script that
  // stands in for the browser.
  ASSERT_TRUE(WaitForText(home_.path() / "bin" / "xdg-open.log", panel->secret()));

  // Quit ends the program cleanly.
  EXPECT_EQ(host_.Click(Item(), EntryId("Выход")), "");
  const auto outcome = agent_->Wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exitCode, 0) << outcome->err;
  // The tray item must leave the bus with the program, so no dead icon stays registered.
  EXPECT_TRUE(watcher_.WaitFor([](const testing::Watcher::State& s) { return s.items.empty(); }));
}

// The watcher is never given its name on the bus here, so the agent has nowhere to put an icon.
// Even with "--hidden" it must then show itself, or the user would have no way to reach it.
TEST_F(PanelTrayE2E, WithoutAPanelAHiddenStartShowsTheWindow) {
  auto panel = StartAgent({"--hidden", "--no-autostart"});
  ASSERT_TRUE(panel);
  ASSERT_TRUE(WaitForText(home_.path() / "bin" / "xdg-open.log", panel->secret()));
  EXPECT_EQ(Opened(), std::vector<std::string>{panel->address()});
}

// The program's own window, on a private display with a window manager (tests/platform/
// with-display.sh).
class PanelWindowE2E : public PanelE2E {
 protected:
  // The window tree of the display, as xwininfo prints it.
  std::string WindowTree() {
    const fs::path out = home_.path() / "windows.txt";
    auto xwininfo = AgentProcess::Start("/usr/bin/xwininfo", {"-root", "-tree"}, out);
    // A tool that cannot be started or awaited gives an empty text, which WindowShows treats as
    // "not there yet" and tries again.
    if (!xwininfo || !xwininfo->Wait()) return {};
    return ReadText(out);
  }

  // Looks for the title together with the class name that xwininfo prints after it, so another
  // window that merely has the same title does not count. It gives up after 600 pauses of 100 ms,
  // about a minute.
  bool WindowShows() {
    for (int i = 0; i < 600; ++i) {
      if (WindowTree().find("\"Orbika Agent\": (\"orbika-agent\"") != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The agent's window process, by its flag.
  std::optional<std::int64_t> WindowChild() {
    // Linux lists children per thread, under the thread that created them, so all the agent's
    // threads are searched: the window's process need not come from the main one.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(agent_->id()) + "/task")) {
      std::istringstream children(ReadText(task.path() / "children"));
      for (std::int64_t pid = 0; children >> pid;) {
        // The command line separates its arguments with zero bytes, which does not disturb a
        // search for a single flag.
        if (ReadText("/proc/" + std::to_string(pid) + "/cmdline").find("--window-child") != std::string::npos) {
          return pid;
        }
      }
    }
    return std::nullopt;
  }

  // Runs a small tool of the display session to its end.
  bool Run(const fs::path& tool, std::vector<std::string> args) {
    auto process = AgentProcess::Start(tool, std::move(args));
    if (!process) return false;
    const auto outcome = process->Wait();
    return outcome.ok() && outcome->exitCode == 0;
  }

  // Closes the window as its close button does, once the window manager has taken it on.
  bool CloseWindow() {
    // A failing wmctrl is taken to mean that the window is not listed yet, and is tried again for
    // about 10 s of pauses.
    for (int i = 0; i < 100; ++i) {
      if (Run("/usr/bin/wmctrl", {"-c", "Orbika Agent"})) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits up to about a minute for the process to vanish from /proc. An ended child stays listed
  // there until its parent collects it, so true also means that this has happened.
  static bool Ends(std::int64_t pid) {
    for (int i = 0; i < 600; ++i) {
      if (!fs::exists("/proc/" + std::to_string(pid))) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A later launch, which makes the running copy show its window.
  void LaunchAgain() {
    // Waits for the launched copy to end, and leaves it to the caller to check the window of the
    // running one.
    auto later = AgentProcess::Start(kAgent, {"--no-autostart"});
    ASSERT_TRUE(later.ok());
    const auto told = later->Wait();
    ASSERT_TRUE(told.ok());
    EXPECT_EQ(told->exitCode, 0) << told->err;
  }
};

TEST_F(PanelWindowE2E, APlainStartShowsThePanelInItsWindowAndALaterLaunchRaisesIt) {
  // The fixture's venue has no logo. With an address here, the request for it proves that the
  // page's script runs inside the window.
  service_.SetVenue({{"name", "Cafe"}, {"logo_url", service_.LogoURL()}});
  PairOnDisk();
  auto panel = StartAgent({"--no-autostart"});
  ASSERT_TRUE(panel);
  ASSERT_TRUE(WindowShows());
  // The page in the window runs: it asks for the venue's logo, which the agent fetches.
  ASSERT_TRUE(service_.WaitFor("GET /fake/logo.png", 1, 60s));
  // Kept to compare with after the later launch, and to check at the end that the process is gone.
  const auto child = WindowChild();
  ASSERT_TRUE(child);
  EXPECT_TRUE(Opened().empty()) << "the browser was opened too";

  // A later launch is told the address; the running copy raises the window it has.
  auto later = AgentProcess::Start(kAgent, {"--no-autostart"});
  ASSERT_TRUE(later.ok());
  const auto told = later->Wait();
  ASSERT_TRUE(told.ok());
  EXPECT_EQ(told->exitCode, 0) << told->err;
  EXPECT_EQ(told->out, std::string(kPanelPrefix) + panel->address() + "\n");
  // The same process id as before: the window was reused, not started a second time.
  EXPECT_EQ(WindowChild(), child);
  EXPECT_TRUE(Opened().empty());

  // Quit ends the program and its window.
  panel->Op("Quit");
  const auto outcome = agent_->Wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exitCode, 0) << outcome->err;
  // Checked without waiting, so the window's process must already be gone when the agent ends.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*child)));
}

// Loses the window's process in two ways, by a kill and by its own end after hiding, and expects
// both times that the agent keeps answering and that a later launch brings a window from a new
// process.
TEST_F(PanelWindowE2E, AWindowProcessThatCrashesOrOutstaysItsHiddenPeriodIsStartedAgainOnTheNextShow) {
  EnvGuard env;
  // Set before the start, so that the agent and its window process inherit it. The period has to
  // be short enough to run out within the minute that Ends waits.
  env.Set(platform::window::kHiddenLifetimeVariable, "1500");
  PairOnDisk();
  auto panel = StartAgent({"--no-autostart"});
  ASSERT_TRUE(panel);
  ASSERT_TRUE(WindowShows());
  const auto first = WindowChild();
  ASSERT_TRUE(first);

  // The window's process dies; the agent goes on, and the next show starts another.
  ASSERT_TRUE(Run("/bin/kill", {"-KILL", std::to_string(*first)}));
  // Awaited before the next launch, so that the window found afterwards cannot be the dead
  // process's.
  ASSERT_TRUE(Ends(*first));
  EXPECT_EQ(panel->Op("State")["paired"], true);
  LaunchAgain();
  ASSERT_TRUE(WindowShows());
  const auto second = WindowChild();
  ASSERT_TRUE(second);
  // A different process id shows that a new process was started.
  EXPECT_NE(second, first);

  // Closed, the window only hides; past its hidden period its process ends, and showing it again
  // starts a new one.
  ASSERT_TRUE(CloseWindow());
  // Nothing kills the process this time: it has to end by itself once its hidden period is over.
  ASSERT_TRUE(Ends(*second));
  EXPECT_EQ(panel->Op("State")["paired"], true);
  LaunchAgain();
  ASSERT_TRUE(WindowShows());
  const auto third = WindowChild();
  ASSERT_TRUE(third);
  EXPECT_NE(third, second);

  panel->Op("Quit");
  const auto outcome = agent_->Wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->exitCode, 0) << outcome->err;
}

}  // namespace
}  // namespace orbika::e2e
