/*
 * Pins what DevAdapter answers for each scenario name, in Pay and in GetStatus. A test builds an
 * adapter with Dev(), makes one call and gives the outcome to Expect(), which compares the result
 * fields with a Case row. Time comes from a fake clock, so references that hold a Unix time can be
 * predicted and slow scenarios cost no real waiting. Log lines collect in the fixture in call
 * order, so tests look them up by position.
 */
#include "payment/devadapter.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_clock.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;

// The fake clock starts at this Unix time.
constexpr std::int64_t kStart = 1'800'000'000;
const Request kRequest{.OperationID = "abcdef0123456789", .AttemptID = "a", .AmountCents = 1250, .Currency = "GEL"};

// An expected answer. The two references are kept apart because an unknown outcome still has a
// provider reference while its transaction id stays empty.
struct Case {
  std::string scenario;
  std::string status, code, message;
  std::string txn;  // the reference when the answer carries one as transaction id
  std::string ref;  // the provider reference
};

class DevAdapterTest : public ::testing::Test {
 protected:
  // The logger's sink captures the fixture, so the adapter must not outlive it. Log times come
  // from the fixture's clock even when the adapter runs on another one.
  DevAdapter Dev(std::string scenario, Clock& on) {
    DevAdapter dev(on);
    dev.Scenario = std::move(scenario);
    // Cuts the 20 characters the logger puts before the tag, so a captured line starts at
    // "[pay-dev]". The line feed at the end stays.
    dev.Logger = Logger::ToSink([this](std::string_view line) { lines.emplace_back(line.substr(20)); }, clock);
    return dev;
  }
  DevAdapter Dev(std::string scenario) { return Dev(std::move(scenario), clock); }

  static void Expect(const Case& c, const Outcome& got) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(got.result.Status, c.status);
    EXPECT_EQ(got.result.ResultCode, c.code);
    EXPECT_EQ(got.result.ResultMessage, c.message);
    EXPECT_EQ(got.result.ProviderTransactionID, c.txn);
    EXPECT_EQ(got.result.ProviderReference, c.ref);
    // A scenario that Pay rejects names no terminal; the other answers do.
    EXPECT_EQ(got.result.TerminalReference, c.code == "DEV_BAD_SCENARIO" ? "" : "dev-terminal");
    EXPECT_EQ(got.result.SlipText, "");
  }

  testing::FakeClock clock;
  std::vector<std::string> lines;
};

// The first eight characters of the operation id, then the clock's seconds:
// "dev-abcdef01-1800000000".
const std::string kRef = fmt::format("dev-abcdef01-{}", kStart);
// A slow Pay builds its reference after the wait, so the time in it is three seconds later.
const std::string kRefAfterWait = fmt::format("dev-abcdef01-{}", kStart + 3);

// " Declined " shows that case and outer spaces are ignored. The lost and recover scenarios all
// answer unknown here; GetStatus tells their real outcome.
TEST_F(DevAdapterTest, PayAnswersAsTheScenarioSays) {
  const std::vector<Case> cases = {
      {"approved", "approved", "DEV_APPROVED", "Dev adapter: approved", kRef, kRef},
      {" Declined ", "declined", "DEV_DECLINED", "Payment declined (dev)", kRef, kRef},
      {"unknown", "unknown", "DEV_UNKNOWN", "Payment status unknown (dev)", "", kRef},
      {"recover_approved", "unknown", "DEV_LOST_RESPONSE", "Simulated lost response after Pay; use GetStatus", "",
       kRef},
      {"lost_then_approved", "unknown", "DEV_LOST_RESPONSE", "Simulated lost response after Pay; use GetStatus", "",
       kRef},
      {"recover_declined", "unknown", "DEV_LOST_RESPONSE", "Simulated lost response after Pay; use GetStatus", "",
       kRef},
      {"lost_then_declined", "unknown", "DEV_LOST_RESPONSE", "Simulated lost response after Pay; use GetStatus", "",
       kRef},
      {"approve", "unknown", "DEV_BAD_SCENARIO", R"(unknown dev scenario "approve")", "", ""},
  };
  for (const Case& c : cases) {
    const Outcome got = Dev(c.scenario).Pay(Context::Background(), kRequest);
    Expect(c, got);
    EXPECT_EQ(got.error.has_value(), c.code == "DEV_BAD_SCENARIO");
  }
  EXPECT_EQ(Dev("approve").Pay(Context::Background(), kRequest).error->Text(), "unknown dev scenario: approve");
  EXPECT_TRUE(clock.Sleeps().empty());
  // The second call's line: the scenario is logged in its normalised form, not as " Declined ".
  EXPECT_EQ(lines.at(1), "[pay-dev] dev Pay op=abcdef0123456789 scenario=declined amount=1250 GEL\n");
}

TEST_F(DevAdapterTest, SlowScenariosWaitThreeSecondsOnTheClock) {
  // Each scenario gets a clock of its own: on a shared one the second run would start at kStart +
  // 3 and the list of sleeps would hold both waits.
  for (const std::string scenario : {"slow", "slow_approved"}) {
    testing::FakeClock own;
    DevAdapter dev = Dev(scenario, own);
    Expect({scenario, "approved", "DEV_SLOW_APPROVED", "Dev adapter: approved", kRefAfterWait, kRefAfterWait},
           dev.Pay(Context::Background(), kRequest));
    EXPECT_EQ(own.Sleeps(), std::vector<std::chrono::nanoseconds>{3s});
  }

  // With the context cancelled beforehand, the reference still carries kStart, so no time passed.
  auto [stopping, stop] = WithCancel(Context::Background());
  stop();
  const Outcome cancelled = Dev("slow").Pay(stopping, kRequest);
  Expect({"slow", "unknown", "DEV_CANCELLED", "Pay cancelled", "", kRef}, cancelled);
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_TRUE(cancelled.error->Is(ErrCanceled()));
}

// Unlike Pay, GetStatus treats the misspelt "approve" as a plain unknown status, with a reference
// and no error.
TEST_F(DevAdapterTest, GetStatusTellsTheOutcomeWithoutWaiting) {
  const std::vector<Case> cases = {
      {"approved", "approved", "DEV_STATUS_APPROVED", "Dev adapter: approved", kRef, kRef},
      {"slow", "approved", "DEV_STATUS_APPROVED", "Dev adapter: approved", kRef, kRef},
      {"slow_approved", "approved", "DEV_STATUS_APPROVED", "Dev adapter: approved", kRef, kRef},
      {"declined", "declined", "DEV_STATUS_DECLINED", "Payment declined (dev status)", kRef, kRef},
      {"recover_approved", "approved", "DEV_RECOVER_APPROVED", "Dev adapter: approved", kRef, kRef},
      {"LOST_THEN_APPROVED", "approved", "DEV_RECOVER_APPROVED", "Dev adapter: approved", kRef, kRef},
      {"recover_declined", "declined", "DEV_RECOVER_DECLINED", "Payment declined (dev recover)", kRef, kRef},
      {"lost_then_declined", "declined", "DEV_RECOVER_DECLINED", "Payment declined (dev recover)", kRef, kRef},
      {"unknown", "unknown", "DEV_STATUS_UNKNOWN", "Status still unknown (dev)", "", kRef},
      {"approve", "unknown", "DEV_STATUS_UNKNOWN", "Status still unknown (dev)", "", kRef},
  };
  for (const Case& c : cases) {
    const Outcome got = Dev(c.scenario).GetStatus(Context::Background(), kRequest);
    Expect(c, got);
    EXPECT_FALSE(got.error.has_value());
  }
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(lines.at(0), "[pay-dev] dev GetStatus op=abcdef0123456789 scenario=approved\n");
}

// Five characters are fewer than the eight normally taken, so nothing is cut.
TEST_F(DevAdapterTest, AShortOperationIdIsUsedWhole) {
  const Outcome got = Dev("approved").Pay(Context::Background(), Request{.OperationID = "abcde"});
  EXPECT_EQ(got.result.ProviderTransactionID, fmt::format("dev-abcde-{}", kStart));
}

}  // namespace
}  // namespace orbika::payment
