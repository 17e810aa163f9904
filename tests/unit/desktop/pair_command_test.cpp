/*
 * Runs PairComputer against a fake service and a temporary home, then checks three things: the
 * outcome's code, the sentence PairMessage makes of it, and what was left in the settings and
 * token store. The request count on the pairing route shows whether the service was asked at all.
 * A refusal for an existing pairing, a blank code, a forbidden server or unreadable settings has
 * to come before that request.
 */
#include "desktop/pair_command.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "fake_service.h"
#include "service_routes.h"
#include "temp_home.h"

namespace orbika::desktop {
namespace {

using orbika::testing::FakeService;
using orbika::testing::kDeviceToken;
using orbika::testing::kPairRoute;
using orbika::testing::Reply;
using orbika::testing::TempHome;


class PairCommandTest : public ::testing::Test {
 protected:
  PairCommandTest() {
    // Takes the session bus address out of the environment, so that the test does not depend on
    // the desktop session it was started from.
    home_.env().Unset("DBUS_SESSION_BUS_ADDRESS");
    service_.RequireToken(std::string(kDeviceToken));
    service_.SetVenue({{"name", "Khinkali House"}, {"logo_url", ""}});
  }

  // An empty server means the fake service, whose URL is known only at run time. A test that names
  // a server itself keeps it.
  PairOutcome PairWith(PairArgs args) {
    if (args.server.empty()) args.server = service_.URL();
    return PairComputer(args, Logger());
  }

  // Declared first, so the temporary home exists before the constructor changes its environment
  // and outlasts the service.
  TempHome home_;
  FakeService service_;
};

TEST_F(PairCommandTest, PairsAndSaysWithWhichVenue) {
  // The blanks around the code are deliberate: the request checked below has to carry "483920"
  // without them.
  const PairOutcome outcome = PairWith({.code = " 483920 ", .name = "Till 2"});
  ASSERT_TRUE(outcome.result.ok) << outcome.result.code << ": " << outcome.result.detail;
  EXPECT_EQ(PairMessage(outcome),
            "paired with venue \"Khinkali House\" as device \"Till 2\" (server " + service_.URL() + ")");
  EXPECT_EQ(service_.Requests(kPairRoute).at(0).Json()["code"], "483920");
  EXPECT_EQ(config::Load()->VenueName, "Khinkali House");
  EXPECT_EQ(*config::LoadToken(), kDeviceToken);
}

TEST_F(PairCommandTest, AnExistingPairingIsReplacedOnlyWithForce) {
  // Only settings are written here, no token, and that is already enough for the next attempt to
  // be refused.
  ASSERT_TRUE(config::Update([](config::Config& c) {
                c.Server = "https://pos.example";
                c.DeviceID = 7;
                c.VenueName = "Old Venue";
              }).second.ok());
  const PairOutcome refused = PairWith({.code = "483920"});
  EXPECT_EQ(refused.result.code, "already_paired");
  EXPECT_EQ(PairMessage(refused),
            "this computer is already paired with venue \"Old Venue\" (server https://pos.example); --force replaces "
            "that pairing");
  // The refusal is decided locally: the service sees no request and the old device id 7 stays.
  EXPECT_TRUE(service_.Requests(kPairRoute).empty());
  EXPECT_EQ(config::Load()->DeviceID, 7);

  const PairOutcome forced = PairWith({.code = "483920", .force = true});
  ASSERT_TRUE(forced.result.ok) << forced.result.detail;
  EXPECT_EQ(config::Load()->VenueName, "Khinkali House");
  EXPECT_EQ(config::Load()->Server, service_.URL());
}

TEST_F(PairCommandTest, FailuresGiveThePagesCodesAsPlainMessages) {
  const struct {
    const char* what;
    std::string code;
    // Empty when the attempt has to fail before any request is sent; otherwise the answer queued
    // for that one request.
    std::optional<Reply> reply;
    std::string server;
    std::string resultCode;
    std::string message;  // empty: only checked to start with "cannot pair with"
  } cases[] = {
      {"blank code", " \t", std::nullopt, "", "bad_code", "the pairing code is empty"},
      {"refused code", "000000", Reply::Json(422, {{"code", "invalid_code"}}), "", "bad_code", ""},
      {"rate limited", "000000", Reply::Json(429, {{"code", "rate_limited"}}), "", "too_many",
       "too many pairing attempts; wait a minute, then try again"},
      {"server down", "000000", Reply::Json(500, {{"code", "oops"}}), "", "network", ""},
      {"plain http elsewhere", "000000", std::nullopt, "http://pos.example", "network",
       "cannot pair with http://pos.example: only https:// servers are allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reply) service_.Queue(kPairRoute, *c.reply);
    // The service is shared by all rows, so its request count keeps growing and each row compares
    // against its own starting point.
    const std::size_t asked = service_.Requests(kPairRoute).size();
    const PairOutcome outcome = PairWith({.code = c.code, .server = c.server});
    EXPECT_FALSE(outcome.result.ok);
    EXPECT_EQ(outcome.result.code, c.resultCode);
    // Two rows end in bad_code. Only the one the service refused gets this text with the URL; the
    // blank code has no reply and is compared with its table entry.
    if (c.resultCode == "bad_code" && c.reply) {
      EXPECT_EQ(PairMessage(outcome), service_.URL() + " did not accept the pairing code; check it on the website");
    } else if (!c.message.empty()) {
      EXPECT_EQ(PairMessage(outcome), c.message);
    } else {
      EXPECT_TRUE(PairMessage(outcome).starts_with("cannot pair with " + service_.URL() + ": server error 500"))
          << PairMessage(outcome);
    }
    // One request for a queued reply and none otherwise, so a 500 is not retried within the call.
    // Over the table the total goes 0, 1, 2, 3, 3.
    EXPECT_EQ(service_.Requests(kPairRoute).size(), asked + (c.reply ? 1 : 0));
    // A failed attempt leaves neither a device id nor a token. The next row relies on this, as a
    // leftover pairing would turn its result into already_paired.
    EXPECT_EQ(config::Load()->DeviceID, 0);
    EXPECT_FALSE(config::LoadToken().ok());
  }
}

TEST_F(PairCommandTest, UnreadableSettingsAreNotOverwritten) {
  const auto dir = config::Dir();
  ASSERT_TRUE(dir.ok());
  std::filesystem::create_directories(*dir / "config.json" / "x");  // unreadable, and no rename replaces it
  const PairOutcome outcome = PairWith({.code = "483920"});
  // The code is save_failed although reading is what failed; the message tells the two apart.
  EXPECT_EQ(outcome.result.code, "save_failed");
  EXPECT_TRUE(PairMessage(outcome).starts_with("cannot read the settings: ")) << PairMessage(outcome);
  // The settings are read before the service is asked, so a code whose result could not be stored
  // is not sent.
  EXPECT_TRUE(service_.Requests(kPairRoute).empty());
}

}  // namespace
}  // namespace orbika::desktop
