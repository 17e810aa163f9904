// The programs as a newcomer meets them: orbika-agent's own command line (help, mistakes, pairing,
// the start line, uninstall), and the README's demo with orbika-fake-service run as a program.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_process.h"
#include "base/json.h"
#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "e2e.h"
#include "fake_service.h"
#include "file_watch.h"
#include "render/receipt.h"
#include "tcp_sink.h"
#include "temp_home.h"

namespace orbika::e2e {
namespace {

namespace fs = std::filesystem;
using orbika::testing::WaitForChangeIn;

// The macro has to expand to something a path can be built from, so a build that leaves it
// undefined stops here at compile time.
const fs::path kFakeService = ORBIKA_FAKE_SERVICE_BIN;

// An empty `part` is found in every text, so a check with one would prove nothing.
bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Each test gets a fresh home and a service running inside the test process. The agents started
// here inherit this process's environment, so config:: calls in a test read and write the same
// files the agent uses.
class CommandLineE2E : public ::testing::Test {
 protected:
  CommandLineE2E() {
    // The same token is what the pairing test expects to find stored afterwards.
    service_.RequireToken(std::string(kDeviceToken));
    // This venue name is spelled out in the expected output of the pairing and start line tests;
    // change them together.
    service_.SetVenue({{"name", "Khinkali House"}, {"logo_url", ""}});
  }

  // Runs a program to its end and returns what it did.
  static platform::ProcessOutcome Run(const fs::path& program, std::vector<std::string> args) {
    auto started = AgentProcess::Start(program, std::move(args));
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. A failure is
    // recorded and the caller goes on with a default outcome, so its own checks may fail as well.
    EXPECT_TRUE(started.ok()) << started.error().Text();
    if (!started) return {};
    auto outcome = started->Wait();
    EXPECT_TRUE(outcome.ok()) << outcome.error().Text();
    if (!outcome) return {};
    EXPECT_FALSE(outcome->interrupted) << "still running after the guard's limit";
    // Moves the outcome out of its wrapper; a plain return of *outcome would copy the captured
    // output.
    return std::move(*outcome);
  }

  // Fits only command lines that end by themselves. A run that works until it is told to stop is
  // started through AgentProcess directly, so the test can terminate it.
  static platform::ProcessOutcome Agent(std::vector<std::string> args) { return Run(kAgent, std::move(args)); }

  fs::path AutostartEntry() const { return home_.configBase() / "autostart" / "orbika-agent.desktop"; }

  TempHome home_;
  FakeService service_;
};

TEST_F(CommandLineE2E, HelpGoesToStandardOutputAndMistakesAreNamed) {
  const auto help = Agent({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("usage: orbika-agent")) << help.out;
  EXPECT_TRUE(Contains(help.out, "--pair CODE"));
  // The path is computed in this process and matches the agent's only because both see the same
  // environment.
  EXPECT_TRUE(Contains(help.out, config::LogPath().string()));
  EXPECT_EQ(help.err, "");

  // `named` ends in a newline, so the starts_with check below proves the whole first line, with
  // nothing after the option's name. "--pair" is the last argument here and so has no value to
  // take.
  const struct {
    std::vector<std::string> args;
    std::string_view named;
  } mistakes[] = {
      {{"--hedless"}, "orbika-agent: unknown option --hedless\n"},
      {{"--pair"}, "orbika-agent: --pair needs a value\n"},
  };
  for (const auto& m : mistakes) {
    SCOPED_TRACE(m.named);
    const auto run = Agent(m.args);
    // Mistakes in the command line exit with 2; a pairing that is refused or fails exits with 1.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.starts_with(m.named)) << run.err;
    EXPECT_TRUE(Contains(run.err, "usage: orbika-agent"));
  }
}

// The three runs build on one another in one home: the first pairs, the second must be turned away
// because of it, the third replaces it.
TEST_F(CommandLineE2E, PairPrintsTheVenueAndReplacesAPairingOnlyWithForce) {
  const auto paired = Agent({"--pair", "483920", "--name", "Till 2", "--server", service_.URL()});
  EXPECT_EQ(paired.exitCode, 0) << paired.err;
  EXPECT_TRUE(paired.out.starts_with("paired with venue \"Khinkali House\" as device \"Till 2\" (server " +
                                     service_.URL() + ")\n"))
      << paired.out;
  // Read back through the config library, which shows that the token was stored and not just
  // reported.
  EXPECT_EQ(*config::LoadToken(), kDeviceToken);
  EXPECT_EQ(config::Load()->VenueName, "Khinkali House");
  // Paired as the page pairs: autostart is registered.
  EXPECT_TRUE(fs::exists(AutostartEntry()));
  EXPECT_TRUE(Contains(ReadText(config::LogPath()), "paired as \"Till 2\""));

  const auto again = Agent({"--pair", "111111", "--server", service_.URL()});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err, "orbika-agent: this computer is already paired with venue \"Khinkali House\" (server " +
                           service_.URL() + "); --force replaces that pairing\n");
  // Still the one request of the first run: the refusal is decided locally, before the code is
  // sent to the service.
  EXPECT_EQ(service_.Requests(kPairRoute).size(), 1u);

  // A different name makes the forced pairing distinguishable from the first one in the stored
  // configuration.
  service_.SetVenue({{"name", "Second Venue"}, {"logo_url", ""}});
  const auto forced = Agent({"--pair", "111111", "--force"});  // the configured server
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(config::Load()->VenueName, "Second Venue");
}

TEST_F(CommandLineE2E, PairFailuresExitOneWithTheReason) {
  // Every case must carry a reply, since the loop dereferences it unconditionally. The expected
  // text contains the service's URL, so the table is built per test.
  const struct {
    const char* what;
    std::optional<Reply> reply;
    std::string err;
  } cases[] = {
      {"refused code", Reply::Json(422, {{"code", "invalid_code"}}),
       "orbika-agent: " + service_.URL() + " did not accept the pairing code; check it on the website\n"},
      {"rate limited", Reply::Json(429, {{"code", "rate_limited"}}),
       "orbika-agent: too many pairing attempts; wait a minute, then try again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Queued before the agent runs, so that its pairing request meets this answer.
    service_.Queue(kPairRoute, *c.reply);
    const auto run = Agent({"--pair", "000000", "--server", service_.URL()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  // Checked once after both cases: a failed pairing leaves neither a token nor an autostart entry.
  EXPECT_FALSE(config::LoadToken().ok());
  EXPECT_FALSE(fs::exists(AutostartEntry()));
}

TEST_F(CommandLineE2E, StartLineSaysWhatTheAgentDoesAndNoAutostartLeavesTheEntryAlone) {
  // Both start lines end with this text.
  const std::string log = "log: " + config::LogPath().string() + "\n";
  // Created up front, so the directory exists when the wait below begins looking for a log the
  // agent may not have written yet.
  fs::create_directories(config::LogPath().parent_path());
  {
    auto agent = AgentProcess::Start(kAgent, {"--headless", "--no-autostart"});
    ASSERT_TRUE(agent.ok());
    // Terminating before this line appears could stop the agent before it has reached its unpaired
    // state.
    ASSERT_TRUE(WaitForText(config::LogPath(), "computer is not paired"));
    agent->Terminate();
    const auto outcome = agent->Wait();
    ASSERT_TRUE(outcome.ok());
    // Compared whole, so nothing else may reach standard error during the run, the stop included.
    EXPECT_EQ(outcome->err,
              "orbika-agent: this computer is not paired; pair it in the control panel, or with 'orbika-agent "
              "--pair CODE' and this agent starts within 30 s; " +
                  log);
  }

  // The option also holds for pairing, which otherwise registers autostart.
  const auto paired = Agent({"--pair", "483920", "--server", service_.URL(), "--no-autostart"});
  ASSERT_EQ(paired.exitCode, 0) << paired.err;
  EXPECT_FALSE(fs::exists(AutostartEntry()));
  {
    auto agent = AgentProcess::Start(kAgent, {"--headless", "--no-autostart"});
    ASSERT_TRUE(agent.ok());
    // The heartbeat shows that the agent is working as a paired one before it is stopped.
    ASSERT_TRUE(service_.WaitFor(kHeartbeat));
    agent->Terminate();
    const auto outcome = agent->Wait();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome->exitCode, 0);
    EXPECT_EQ(outcome->err, "orbika-agent: paired with venue \"Khinkali House\" (server " + service_.URL() +
                                "); working until Ctrl+C; " + log);
  }
  EXPECT_FALSE(fs::exists(AutostartEntry()));

  // Revoked: an agent that may not touch autostart leaves an entry it did not make.
  fs::create_directories(AutostartEntry().parent_path());
  {
    std::FILE* f = std::fopen(AutostartEntry().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("[Desktop Entry]\nType=Application\nName=Orbika Agent\nExec=/opt/orbika/orbika-agent --hidden\n", f);
    // Closing flushes the entry to disk before the agent starts.
    std::fclose(f);
  }
  // Set before the start, so the agent never sees the pairing as valid.
  service_.SetRevoked(true);
  auto revoked = AgentProcess::Start(kAgent, {"--headless", "--no-autostart"});
  ASSERT_TRUE(revoked.ok());
  // The vanished token is the visible sign that the agent has acted on the revocation.
  ASSERT_TRUE(WaitForChangeIn(*config::Dir(), [] { return !config::LoadToken().ok(); }));
  revoked->Terminate();
  // The entry is checked only after the agent has exited; a removal that came after the token's
  // would otherwise be missed.
  ASSERT_TRUE(revoked->Wait().ok());
  EXPECT_TRUE(fs::exists(AutostartEntry()));
}

TEST_F(CommandLineE2E, UninstallSaysWhenTheTokenMayHaveStayedInTheKeyring) {
  const struct {
    const char* what;
    // When false, no token is saved at all: the configuration says paired, but there is no token
    // file.
    bool tokenInFile;
    std::string err;
  } cases[] = {
      {"token in its file", true, ""},
      // Saved to a keyring from the desktop session; uninstalled over SSH, where no session bus is.
      {"token in a keyring out of reach", false,
       "orbika-agent: the device token could not be deleted: secret service: no session bus "
       "(DBUS_SESSION_BUS_ADDRESS is not set)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Done anew for each case, because the uninstall of the previous one deleted the
    // configuration. `second` is the status of the save.
    ASSERT_TRUE(config::Update([&](config::Config& cfg) {
                  cfg.Server = service_.URL();
                  cfg.DeviceID = 7;
                }).second.ok());
    if (c.tokenInFile) {
      ASSERT_TRUE(config::SaveToken(kDeviceToken).ok());
    }
    const auto run = Agent({"--uninstall"});
    // An undeletable token is reported but does not make the uninstall fail.
    EXPECT_EQ(run.exitCode, 0);
    // Every string starts with an empty one, so the case without a message needs an exact
    // comparison.
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    }
    EXPECT_FALSE(fs::exists(home_.configBase() / "OrbikaAgent"));
  }
}

// The README's demo: the fake service as a program on a fixed port, the agent paired with it, a
// receipt queued from a file arriving at a network printer, and a simulated payment reported.
class FakeServiceProgramE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen beforehand because separate runs, one serving and others queueing, must
    // all be given the same one. Here `testing` is orbika::testing, which hides the global
    // namespace of that name.
    auto port = testing::ClosedPort();
    ASSERT_TRUE(port.ok());
    port_ = std::to_string(*port);
    auto sink = TcpSink::Start();
    ASSERT_TRUE(sink.ok());
    sink_ = std::move(*sink);
  }

  static platform::ProcessOutcome Run(const fs::path& program, std::vector<std::string> args) {
    auto started = AgentProcess::Start(program, std::move(args));
    EXPECT_TRUE(started.ok());
    if (!started) return {};
    auto outcome = started->Wait();
    EXPECT_TRUE(outcome.ok());
    return outcome ? std::move(*outcome) : platform::ProcessOutcome{};
  }

  bool ServiceListens() {
    const std::string url = "http://127.0.0.1:" + port_;
    // The program stores the pairing only once it listens.
    return WaitForChangeIn(*config::Dir(), [&] {
      // A configuration that cannot be loaded counts as not ready yet. Comparing the URL with its
      // port keeps any other stored server from passing as this one.
      const auto cfg = config::Load();
      return cfg && cfg->Server == url;
    });
  }

  TempHome home_;
  std::string port_;
  std::unique_ptr<TcpSink> sink_;
};

TEST_F(FakeServiceProgramE2E, HelpShowsHowToTryTheAgentAndExitsZero) {
  const auto help = Run(kFakeService, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.out.starts_with("usage: orbika-fake-service")) << help.out;
  // The address is fixed text in the help and has nothing to do with port_.
  EXPECT_TRUE(Contains(help.out, "orbika-agent --pair 123456 --server http://127.0.0.1:8787")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST_F(FakeServiceProgramE2E, PairRefusesToReplaceAPairingWithoutForce) {
  // No token is stored; a server and a device number are enough for the program to see a pairing.
  ASSERT_TRUE(config::Update([](config::Config& c) {
                c.Server = "https://pos.example";
                c.DeviceID = 7;
              }).second.ok());
  // Run waits for the program's end, so this also shows that it exits instead of going on to
  // serve.
  const auto refused = Run(kFakeService, {"--port", port_, "--pair"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(Contains(refused.err, "already paired (server https://pos.example); --force replaces that pairing"))
      << refused.err;
  EXPECT_EQ(config::Load()->Server, "https://pos.example");
  EXPECT_EQ(config::Load()->DeviceID, 7);
}

TEST_F(FakeServiceProgramE2E, QueuedReceiptPrintsAndQueuedPaymentIsReported) {
  const Json document = {{"v", 1},
                         {"blocks", Json::array({{{"t", "text"}, {"text", "Demo"}, {"bold", true}},
                                                 {{"t", "row"}, {"left", "Total"}, {"right", "12.50"}}})},
                         {"cut", true}};
  const fs::path docFile = home_.path() / "receipt.json";
  {
    std::FILE* f = std::fopen(docFile.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(json::Dump(document).c_str(), f);
    std::fclose(f);
  }
  // Must precede the agent's start, as a child takes its environment when it is started. The value
  // comes back in the log as scenario=approved.
  home_.env().Set("ORBIKA_PAY_DEV", "approved");

  auto service = AgentProcess::Start(kFakeService, {"--port", port_, "--pair", "--poll-seconds", "1"});
  ASSERT_TRUE(service.ok());
  // The queueing runs below are processes of their own that reach the service over the port, so it
  // has to be listening first.
  ASSERT_TRUE(ServiceListens());
  EXPECT_EQ(config::Load()->VenueLogoURL, "http://127.0.0.1:" + port_ + "/fake/logo.png");
  const std::string printer = "tcp://" + sink_->address();
  const auto queued = Run(kFakeService, {"--queue-job", docFile.string(), "--printer", printer, "--port", port_});
  EXPECT_EQ(queued.exitCode, 0) << queued.err;
  // The number returns in the acknowledgement's route, jobs/1/ack, checked at the end.
  EXPECT_EQ(queued.out, "queued {\"id\":1}\n");

  auto agent = AgentProcess::Start(kAgent, {"--headless", "--no-autostart"});
  ASSERT_TRUE(agent.ok());
  const auto expected = render::PrepareReceipt(json::Dump(document), 80);
  ASSERT_TRUE(expected.ok());
  // Waiting for the connection to close, not for the first bytes, means the whole receipt has
  // arrived before it is compared.
  ASSERT_TRUE(sink_->WaitClosed(1));
  EXPECT_EQ(sink_->Received().at(0), *expected);

  const auto payment = Run(kFakeService, {"--queue-payment", "1250", "--terminal", "3", "--port", port_});
  EXPECT_EQ(payment.exitCode, 0) << payment.err;
  EXPECT_EQ(payment.out, "queued {\"id\":\"op-1\"}\n");
  ASSERT_TRUE(WaitForText(config::LogPath(), "dev Pay op=op-1 scenario=approved amount=1250 GEL"));
  // The loop reports a payment before it polls again, so once the next job prints, the report is in.
  ASSERT_EQ(Run(kFakeService, {"--queue-job", docFile.string(), "--printer", printer, "--port", port_}).exitCode, 0);
  // The count covers the sink's whole life: the first receipt's connection and this one make 2.
  ASSERT_TRUE(sink_->WaitClosed(2));

  // The agent stops first, while the service is still there to answer its last requests.
  agent->Terminate();
  ASSERT_TRUE(agent->Wait().ok());
  service->Terminate();
  // The service's output is available only after it exits, so the requests it logged are checked
  // last.
  const auto served = service->Wait();
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->exitCode, 0) << served->err;
  EXPECT_TRUE(Contains(served->out, "listening http://127.0.0.1:" + port_ + "\n")) << served->out;
  EXPECT_TRUE(Contains(served->out, "POST /api/print-agent/jobs/1/ack")) << served->out;
  EXPECT_TRUE(Contains(served->out, "\"status\":\"done\"")) << served->out;
  EXPECT_TRUE(Contains(served->out, "POST /api/payment-agent/operations/op-1/result")) << served->out;
  // Each text is looked for anywhere in the output, so these checks prove that route and status
  // were logged, not their order.
  EXPECT_TRUE(Contains(served->out, "\"status\":\"approved\"")) << served->out;
}

}  // namespace
}  // namespace orbika::e2e
