/*
 * Checks how the configuration and the ORBIKA_PAY_DEV variable decide which adapter handles
 * payments. The fixture gives each test its own home with the variable unset; tests then set the
 * variable and save a Config, which the functions under test pick up without being handed it.
 * Selected adapters are flattened to one line of text by Describe, so a table row can check the
 * type and its settings in one comparison. The later tests cover precedence, with the simulator
 * ahead of any terminal and the first terminal ahead of the rest, and then what the stub,
 * unconfirmed and dynamic adapters answer.
 */
#include "payment/select.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_clock.h"
#include "payment/cli_adapter.h"
#include "payment/devadapter.h"
#include "payment/dynamic.h"
#include "payment/file_exchange.h"
#include "payment/lan_ecr.h"
#include "payment/stub.h"
#include "temp_home.h"

namespace orbika::payment {
namespace {

using config::Config;
using config::PaymentTerminalEntry;

// The selected adapter's kind and settings in one line.
std::string Describe(const Adapter& a) {
  if (const auto* d = dynamic_cast<const DevAdapter*>(&a)) return "dev " + d->Scenario;
  // Free text is printed inside square brackets, so a space that should have been trimmed shows up
  // in a failed comparison.
  if (const auto* l = dynamic_cast<const LanECRAdapter*>(&a))
    return fmt::format("lan {} [{}]", l->Transport, l->Address);
  if (const auto* f = dynamic_cast<const FileExchangeAdapter*>(&a)) {
    return fmt::format("file [{}] {}ms [{}]", f->Root, f->Timeout.count(), f->OpCode);
  }
  if (const auto* c = dynamic_cast<const CLIAdapter*>(&a)) {
    return fmt::format("cli [{}] [{}] {}ms", c->Path, c->Args, c->Timeout.count());
  }
  if (dynamic_cast<const StubAdapter*>(&a) != nullptr) return "stub";
  if (dynamic_cast<const UnconfirmedProgramAdapter*>(&a) != nullptr) return "unconfirmed";
  // No case expects this text, so an adapter of another type fails the comparison instead of
  // passing for a known one.
  return "other";
}

class SelectTest : public ::testing::Test {
 protected:
  // A value set in the shell that runs the tests would otherwise select the simulator in tests
  // that expect a terminal. The member home already exists here, because members are built before
  // the constructor's body runs.
  SelectTest() { home.env().Unset("ORBIKA_PAY_DEV"); }

  // ASSERT_TRUE returns only from this helper, so after a failed save the calling test is marked
  // as failed but carries on.
  void Save(const Config& c) { ASSERT_TRUE(c.Save().ok()); }
  // An empty optional removes the variable, while an empty string sets it to nothing; the cases
  // need both states.
  void SetEnv(const std::optional<std::string>& value) {
    if (value) {
      home.env().Set("ORBIKA_PAY_DEV", *value);
    } else {
      home.env().Unset("ORBIKA_PAY_DEV");
    }
  }

  testing::TempHome home;
  testing::FakeClock clock;
};

TEST_F(SelectTest, TheScenarioComesFromTheEnvironmentElseTheConfiguration) {
  struct Case {
    std::optional<std::string> env;
    std::string configured;
    std::string want;
  };
  // A blank variable counts as unset: "  " with "SLOW" configured falls through to the
  // configuration and gives "slow", trimmed and in lower case. A word that switches the simulator
  // off is not blank, so it still beats the configuration: "stub" over "declined" gives "". An
  // unknown word such as "approve" is passed on, not rejected.
  const std::vector<Case> cases = {
      {std::nullopt, "", ""},
      {std::nullopt, " Declined ", "declined"},
      {"Approved", "", "approved"},
      {" slow ", "declined", "slow"},
      {"", "slow", "slow"},
      {"  ", "SLOW", "slow"},
      {"stub", "declined", ""},
      {"0", "", ""},
      {"OFF", "", ""},
      {"false", "", ""},
      {std::nullopt, "off", ""},
      {"approve", "", "approve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)") + " / " + c.configured);
    SetEnv(c.env);
    // The saved configuration has defaults in its other fields and replaces the one before, so no
    // case depends on an earlier row.
    Save(Config{.PayDevScenario = c.configured});
    EXPECT_EQ(DevScenario(), c.want);
  }
}

TEST_F(SelectTest, TheModeNamesTheSimulatorTheConfiguredProviderOrTheStub) {
  struct Case {
    std::optional<std::string> env;
    std::string scenario, provider;
    std::string want;
  };
  // With the simulator off, the provider decides. Here "stub" in the variable only turns the
  // simulator off, so "pinpad" still gives "ecr:cli" and not "stub". Providers are trimmed and
  // compared without regard to case, as " TBC " shows, and several names can lead to one adapter
  // kind. An unknown or empty provider ends at the stub.
  const std::vector<Case> cases = {
      {"Approved", "", "pinpad", "dev:approved"},
      {std::nullopt, "declined", "pinpad", "dev:declined"},
      {"stub", "", "pinpad", "ecr:cli"},
      {"0", "", " TBC ", "ecr:lan_ecr"},
      {std::nullopt, "", "arcus2", "ecr:file_exchange"},
      {std::nullopt, "", "visa", "stub"},
      {std::nullopt, "", "", "stub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    SetEnv(c.env);
    Save(Config{.PayDevScenario = c.scenario, .PayProvider = c.provider});
    EXPECT_EQ(AdapterMode(), c.want);
  }
}

TEST_F(SelectTest, AnEntrySelectsTheAdapterForItsProvider) {
  struct Case {
    std::string name;
    std::optional<PaymentTerminalEntry> entry;
    std::optional<Config> cfg;
    std::string want;
  };
  // The expected times are in milliseconds: PayTimeoutSec of 30 becomes 30000, and without a
  // configuration the default of 120 seconds becomes 120000. The disabled row still expects a
  // program adapter, since Enabled plays no part in this choice. NeedsConfirmation matters only
  // when the provider leads to a program, so the LAN row ignores it even with a CLIPath present.
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, std::nullopt, "stub"},
      {"LAN", PaymentTerminalEntry{.Provider = "TBC", .Transport = " USB ", .Address = " 10.0.0.5:1 "}, std::nullopt,
       "lan usb [10.0.0.5:1]"},
      {"LAN without transport", PaymentTerminalEntry{.Provider = "lan_ecr", .Address = "pos"}, std::nullopt,
       "lan lan [pos]"},
      {"file exchange", PaymentTerminalEntry{.Provider = " Arcus2", .ExchangeDir = " C:\\Arcus2 "},
       Config{.PayTimeoutSec = 30}, "file [C:\\Arcus2] 30000ms []"},
      {"program", PaymentTerminalEntry{.Provider = "pinpad", .CLIPath = " /opt/pay ", .CLIArgs = " /a={amount} "},
       std::nullopt, "cli [/opt/pay] [/a={amount}] 120000ms"},
      {"disabled", PaymentTerminalEntry{.Provider = "cli", .CLIPath = "p", .Enabled = false}, Config{},
       "cli [p] [] 120000ms"},
      {"program awaiting confirmation",
       PaymentTerminalEntry{.Provider = "cli", .CLIPath = "/bin/sh", .NeedsConfirmation = true}, Config{},
       "unconfirmed"},
      {"confirmation concerns programs only",
       PaymentTerminalEntry{.Provider = "lan_ecr", .Address = "pos", .CLIPath = "/bin/sh", .NeedsConfirmation = true},
       Config{}, "lan lan [pos]"},
      {"unrecognised provider", PaymentTerminalEntry{.Provider = "visa", .Address = "x"}, std::nullopt, "stub"},
      {"blank provider", PaymentTerminalEntry{.Provider = " ", .Address = "x"}, std::nullopt, "stub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is passed as a pointer into the case, or null when the row has none. The
    // temporary adapter lives until the end of the full expression, and Describe returns text of
    // its own, so nothing refers to the adapter afterwards.
    EXPECT_EQ(Describe(*SelectAdapterFromEntry(Logger(), clock, c.cfg ? &*c.cfg : nullptr, c.entry)), c.want);
  }
}

TEST_F(SelectTest, TheSimulatorWinsOverEveryTerminalAndIsLogged) {
  std::vector<std::string> lines;
  // The first 20 characters of each line are cut off so that the comparison covers only the text
  // after them; substr throws on a shorter line. The sink holds lines by reference, so lines has
  // to outlive the logger.
  const Logger logger = Logger::ToSink([&](std::string_view line) { lines.emplace_back(line.substr(20)); });
  SetEnv(" Approved ");
  auto a = SelectAdapterFromEntry(logger, clock, nullptr, PaymentTerminalEntry{.Provider = "cli", .CLIPath = "p"});
  EXPECT_EQ(Describe(*a), "dev approved");
  // Comparing the whole vector also proves that there is exactly one line. It shows the scenario
  // after trimming and lower-casing, not the raw " Approved ".
  EXPECT_EQ(lines, std::vector<std::string>{"[pay-dev] ORBIKA_PAY_DEV=\"approved\"\n"});
}

TEST_F(SelectTest, TheFirstConfiguredTerminalIsSelectedWhateverItsState) {
  // Nothing has been saved in this test's home yet, so there is no terminal to choose.
  EXPECT_EQ(Describe(*SelectAdapter(Logger(), clock)), "stub");
  Config c;
  // The first entry is disabled and the second is a usable LAN terminal, so skipping disabled
  // entries would give a "lan" line here.
  c.PaymentTerminals = {{.ID = 1, .Provider = "cli", .CLIPath = "/first", .Enabled = false},
                        {.ID = 2, .Provider = "lan_ecr", .Address = "10.0.0.2"}};
  Save(c);
  EXPECT_EQ(Describe(*SelectAdapter(Logger(), clock)), "cli [/first] [] 120000ms");
  // An unknown provider in first place gives the stub; selection does not move on to the LAN
  // terminal behind it.
  c.PaymentTerminals[0].Provider = "visa";
  Save(c);
  EXPECT_EQ(Describe(*SelectAdapter(Logger(), clock)), "stub");
}

// Zero and negative values mean "not set": 0 and -5 both give 120 seconds, while 30 is kept. A
// null configuration takes the same default. No fixture is needed, since the function works only
// on its argument.
TEST(TimeoutTest, PayTimeoutAboveZeroElseTwoMinutes) {
  EXPECT_EQ(timeoutFromCfg(nullptr), std::chrono::seconds(120));
  for (const auto& [configured, want] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 120}, {-5, 120}, {30, 30}}) {
    const Config c{.PayTimeoutSec = configured};
    EXPECT_EQ(timeoutFromCfg(&c), std::chrono::seconds(want));
  }
}

TEST_F(SelectTest, TheStubAndTheDynamicAdapterFollowTheConfigurationAtEveryCall) {
  const Request request{.OperationID = "op-1", .AmountCents = 100, .Currency = "GEL"};
  const TerminalResult notConnected{.Status = "unknown",
                                    .ResultCode = "ADAPTER_NOT_CONFIGURED",
                                    .ResultMessage = "Payment terminal (ECR) is not connected"};
  // A payment and a status query must give the same answer: a filled-in result together with an
  // error that callers can recognise through Is.
  for (const Outcome& stub :
       {StubAdapter().Pay(Context::Background(), request), StubAdapter().GetStatus(Context::Background(), request)}) {
    EXPECT_EQ(stub.result, notConnected);
    ASSERT_TRUE(stub.error.has_value());
    EXPECT_TRUE(stub.error->Is(ErrNotConfigured()));
    EXPECT_EQ(stub.error->Text(), "payment adapter not configured");
  }

  // A program nobody confirmed runs nothing: a payment is refused unstarted, a status is unknown.
  const Outcome refused = UnconfirmedProgramAdapter().Pay(Context::Background(), request);
  EXPECT_EQ(refused.result,
            NotStarted("NEEDS_CONFIRMATION",
                       "the payment program set by the service waits for confirmation on this computer"));
  // The comparison above builds its expected value with NotStarted, so it would still pass if that
  // helper changed its status. This line pins the word itself.
  EXPECT_EQ(refused.result.Status, "declined");
  EXPECT_TRUE(refused.error.has_value());
  const Outcome status = UnconfirmedProgramAdapter().GetStatus(Context::Background(), request);
  EXPECT_EQ(status.result.Status, "unknown");
  EXPECT_EQ(status.result.ResultCode, "NEEDS_CONFIRMATION");
  // Unlike the refused payment, the status query reports its unknown state in the result alone,
  // with no error.
  EXPECT_FALSE(status.error.has_value());

  // One adapter object is kept across the save. It first answers as the stub does, then as the
  // simulator, which shows that the configuration is read again for each call and not kept from
  // construction.
  DynamicAdapter dynamic(clock);
  EXPECT_EQ(dynamic.Pay(Context::Background(), request).result, notConnected);
  Save(Config{.PayDevScenario = "declined"});
  EXPECT_EQ(dynamic.Pay(Context::Background(), request).result.ResultCode, "DEV_DECLINED");
  EXPECT_EQ(dynamic.GetStatus(Context::Background(), request).result.ResultCode, "DEV_STATUS_DECLINED");
}

}  // namespace
}  // namespace orbika::payment
