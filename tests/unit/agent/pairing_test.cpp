/*
 * Checks how the agent gains, reads, tests and loses its pairing with the service, which consists
 * of a token in the credential store and the server, device and venue values in the configuration
 * file. Pairing has to store both or neither, and unpairing clears them while leaving local
 * preferences. The tests also separate "not paired" from errors that merely hide a pairing,
 * because the loop treats the two differently. The fake service records requests, so a test can
 * prove that a refusal happened before anything was sent.
 */
#include "agent/pairing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "agent/errors.h"
#include "agent/printers.h"
#include "agent_fixture.h"
#include "api/client.h"
#include "api/server_url.h"
#include "base/utf8.h"
#include "base/version.h"
#include "config/dirs.h"
#include "config/secret.h"
#include "platform/files.h"
#include "platform/os.h"
#include "tcp_sink.h"

namespace orbika::agent::testing {
namespace {

using json::Json;

// Counts code points, not bytes: each decode removes one character's bytes from the view, so "Ж"
// adds 1 although it takes two bytes.
std::size_t Runes(std::string_view s) {
  std::size_t n = 0;
  for (; !s.empty(); ++n) s.remove_prefix(static_cast<std::size_t>(utf8::Decode(s).size));
  return n;
}

class PairingTest : public AgentTest {};

TEST_F(PairingTest, PairingStoresTheTokenAndTheServersValues) {
  // Local values are set beforehand to see which survive: pairing replaces the printer and the
  // width with the server's, and leaves the language.
  ASSERT_TRUE(config::Update([](config::Config& c) {
                c.Printer = "Local";
                c.PaperWidth = 58;
                c.Language = "ru";
              }).second.ok());
  service_.SetVenue({{"name", "Khinkali House"}, {"logo_url", " https://cdn/logo.png "}});

  // The slash after the URL and the blanks around the code must both go, while the blank inside
  // the code is sent as typed.
  auto reply = agent::Pair(Guarded(), service_.URL() + "/", "  483 920 ", "Till 2");
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->Token, kDeviceToken);

  const auto sent = service_.Requests(kPairRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].Json(),
      (Json{{"code", "483 920"}, {"name", "Till 2"}, {"os", platform::kOsName}, {"version", std::string(Version())}}));
  // The token is what this request is meant to obtain, so there is none to send yet.
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));
  EXPECT_EQ(sent[0].Header("User-Agent"), api::UserAgent());

  EXPECT_EQ(*config::LoadToken(), kDeviceToken);
  const config::Config cfg = Stored();
  EXPECT_EQ(cfg.Server, service_.URL());
  EXPECT_EQ(cfg.DeviceID, 1);
  EXPECT_EQ(cfg.DeviceName, "Till 2");
  EXPECT_EQ(cfg.VenueName, "Khinkali House");
  EXPECT_EQ(cfg.VenueLogoURL, "https://cdn/logo.png");
  EXPECT_EQ(cfg.Printer, "");  // the server's value, even empty
  EXPECT_EQ(cfg.PaperWidth, 80);
  EXPECT_EQ(cfg.Language, "ru");
}

TEST_F(PairingTest, AFailedPairingStoresNothing) {
  struct Case {
    std::string what;
    std::string server;
    std::optional<Reply> reply;
    std::string error;
    int status;
  };
  // The first case queues no reply because the address is refused before a request is made. The
  // last one is answered with 200, so its failure comes from checking the token and carries no
  // HTTP status.
  const Case cases[] = {
      {"plain http elsewhere", "http://pos.example.com", std::nullopt, "only https:// servers are allowed", 0},
      {"wrong code", "", Reply::Json(422, {{"message", "invalid code"}}), "server error 422: invalid code", 422},
      {"too many tries", "", Reply::Json(429, {}), "", 429},
      {"token of the wrong form", "", Reply::Json(200, {{"token", "test-token"}, {"device", {{"id", 3}}}}),
       "invalid token format", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.reply) service_.Queue(kPairRoute, *c.reply);
    auto reply = agent::Pair(Guarded(), c.server.empty() ? service_.URL() : c.server, "123456", "Till");
    ASSERT_FALSE(reply.ok());
    if (!c.error.empty()) {
      EXPECT_EQ(reply.error().Text(), c.error);
    }
    const auto* http = api::AsHttpError(reply.error());
    // An error that is not an HTTP error gives a null pointer here and counts as status 0.
    EXPECT_EQ(http ? http->Status : 0, c.status);
    EXPECT_FALSE(config::LoadToken().ok());
    // Equal to a default configuration: not even the server address is left behind by a failed
    // try.
    EXPECT_EQ(Stored(), config::Config{});
  }
  // Four cases, but the plain http one sent nothing.
  EXPECT_EQ(service_.Requests(kPairRoute).size(), 3u);
}

TEST(DeviceNameTest, TypedNameThenHostNameThenComputer) {
  const std::string longName(200, 'x');
  std::string cyrillic;
  for (int i = 0; i < 130; ++i) cyrillic += "Ж";
  struct Case {
    std::string typed, host, want;
  };
  // Names are trimmed first and then cut to 120 characters. The cut counts characters, so 130
  // Cyrillic letters of two bytes each come out as 240 bytes and no letter is split.
  const Case cases[] = {
      {"  Kasse 1 ", "host-7", "Kasse 1"},     {" \t ", " host-7\n", "host-7"},         {"", "", "Computer"},
      {longName, "", longName.substr(0, 120)}, {"", cyrillic, cyrillic.substr(0, 240)},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceName(c.typed, c.host), c.want) << c.typed << "/" << c.host;
  EXPECT_EQ(Runes(deviceName(cyrillic, "")), 120u);
  // The result depends on the machine's host name, so the test can ask just that there is one.
  EXPECT_FALSE(DeviceName("").empty());
}

TEST(DefaultServerTest, IsAnHttpsBaseURL) {
  auto base = api::ValidateServer(DefaultServer());
  ASSERT_TRUE(base.ok()) << base.error().Text();
  // The default must already be in the form ValidateServer returns, or the stored address would
  // differ from it.
  EXPECT_EQ(*base, DefaultServer());
  EXPECT_TRUE(DefaultServer().starts_with("https://"));
}

TEST_F(PairingTest, UnpairingForgetsThePairingAndKeepsTheRest) {
  // A port with no listener, so the connection is refused and the offline case needs no long wait.
  auto closed = orbika::testing::ClosedPort();
  ASSERT_TRUE(closed.ok());
  struct Case {
    std::string what;
    std::string server;
    std::size_t told;
  };
  // `told` is how many unpair requests arrive: being offline must not keep the user from unpairing
  // locally.
  const Case cases[] = {
      {"online", service_.URL(), 1},
      {"offline", "http://127.0.0.1:" + std::to_string(*closed), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentTest::Pair([&](config::Config& cfg) {
      cfg.Server = c.server;
      cfg.VenueLogoURL = "https://cdn/logo.png";
      cfg.Printer = "Counter";
      cfg.PaperWidth = 58;
      cfg.NetworkPrinters = std::vector<std::string>{"10.0.0.5:9100"};
      cfg.Theme = "dark";
    });
    // Requests add up over the cases, so each one is measured against the count before it.
    const std::size_t before = service_.Requests(kUnpairRoute).size();
    const Status unpaired = Unpair(Guarded());
    EXPECT_TRUE(unpaired) << unpaired.error().Text();

    const auto told = service_.Requests(kUnpairRoute);
    ASSERT_EQ(told.size(), before + c.told);
    if (c.told) {
      EXPECT_EQ(told.back().Header("Authorization"), "Bearer " + std::string(kDeviceToken));
    }
    EXPECT_FALSE(config::LoadToken().ok());
    const config::Config cfg = Stored();
    // The server address stays so that pairing again can offer it. The receipt printer goes with
    // the pairing, while the width, network printers and theme belong to this computer and stay.
    EXPECT_EQ(cfg.Server, c.server);
    EXPECT_EQ(cfg.DeviceID, 0);
    EXPECT_EQ(cfg.DeviceName, "");
    EXPECT_EQ(cfg.VenueName, "");
    EXPECT_EQ(cfg.VenueLogoURL, "");
    EXPECT_EQ(cfg.Printer, "");
    EXPECT_EQ(cfg.PaperWidth, 58);
    EXPECT_EQ(cfg.NetworkPrinters, std::vector<std::string>{"10.0.0.5:9100"});
    EXPECT_EQ(cfg.Theme, "dark");
  }
}

// A missing token is the next test's subject: whether it counts as "not paired" depends on the store.
TEST_F(PairingTest, APairingNeedsTheDeviceAndTheServer) {
  const struct {
    const char* name;
    std::function<void(config::Config&)> undo;
  } cases[] = {
      {"device", [](config::Config& c) { c.DeviceID = 0; }},
      {"server", [](config::Config& c) { c.Server.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTest::Pair();
    ASSERT_TRUE(LoadPairing().ok());
    (void)config::Update(c.undo);
    // Taken after pairing and undoing, so the comparison below shows that the refused operations
    // sent nothing.
    const std::size_t sent = service_.Requests().size();
    EXPECT_TRUE(LoadPairing().error().Is(ErrNotPaired()));
    // Every operation that talks to the service asks the same question.
    EXPECT_TRUE(SetPaperWidth(Guarded(), 80).error().Is(ErrNotPaired()));
    EXPECT_TRUE(PingServer(Guarded(), clock_).status.error().Is(ErrNotPaired()));
    EXPECT_EQ(service_.Requests().size(), sent);
  }
}

// Only a missing pairing stops the agent for good; a broken configuration file or a keyring out of
// reach is an error to show and to try again, never "not paired".
TEST_F(PairingTest, OnlyAMissingPairingCountsAsNotPaired) {
  // Without a session bus the desktop keyring can't be reached. The next line still expects "not
  // paired", so an empty configuration settles the question before the keyring matters.
  home_.env().Unset("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_TRUE(LoadPairing().error().Is(ErrNotPaired()));  // nothing stored

  AgentTest::Pair();
  auto pairing = LoadPairing();
  ASSERT_TRUE(pairing.ok()) << pairing.error().Text();
  EXPECT_EQ(pairing->cfg.DeviceID, 7);
  EXPECT_EQ(pairing->client.Base(), service_.URL());

  const auto configFile = *config::Dir() / "config.json";
  const std::string stored = *platform::ReadFile(configFile);
  // Cuts the JSON off after a key, as a half-written file would be.
  std::ofstream(configFile, std::ios::trunc) << "{\"device_id\": ";
  auto broken = LoadPairing();
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().Is(ErrNotPaired()));
  // The message starts with the file's path, so the user can see which file to mend.
  EXPECT_TRUE(broken.error().Text().starts_with(configFile.string() + ": ")) << broken.error().Text();
  // The loop shows why it cannot start.
  EXPECT_EQ(runner().Run(Guarded()).error().Text(), broken.error().Text());
  EXPECT_EQ(runner().GetSnapshot().Error, broken.error().Text());
  EXPECT_FALSE(runner().GetSnapshot().Running);

  std::ofstream(configFile, std::ios::trunc) << stored;  // mended
  EXPECT_TRUE(LoadPairing().ok());

  // The token was kept in a keyring this session cannot reach.
  (void)config::DeleteToken();
  // The configuration still names the device and the server, but the token is gone and the keyring
  // is out of reach. It can't be told whether a token exists, so the answer is the keyring's
  // error.
  const auto unreachable = LoadPairing();
  ASSERT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.error().Is(config::ErrSecureStoreUnavailable())) << unreachable.error().Text();
  EXPECT_FALSE(unreachable.error().Is(ErrNotPaired()));
  EXPECT_FALSE(runner().Run(Guarded()).error().Is(ErrNotPaired()));
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(PairingTest, PingSendsOneHeartbeatAndAppliesNothing) {
  const Ping unpaired = PingServer(Guarded(), clock_);
  ASSERT_FALSE(unpaired.status.ok());
  EXPECT_TRUE(unpaired.status.error().Is(ErrNotPaired()));
  EXPECT_EQ(unpaired.elapsedMs, 0);

  AgentTest::Pair([](config::Config& c) {
    c.Printer = "Counter";
    c.NetworkPrinters = std::vector<std::string>{"10.0.0.5"};
  });
  // Encoded before the ping and compared after it, so a change to any stored value would show.
  const std::string before = Stored().Encode();
  const Ping ping = PingServer(Guarded(), clock_);
  EXPECT_TRUE(ping.status.ok()) << ping.status.error().Text();
  EXPECT_EQ(ping.elapsedMs, 0);  // the fake clock stands still
  const auto beats = service_.Requests(kHeartbeat);
  ASSERT_EQ(beats.size(), 1u);
  // The stored address has no port; the heartbeat reports it in full, with the scheme and port
  // 9100.
  EXPECT_EQ(beats[0].Json()["printers"], Json::array({"tcp://10.0.0.5:9100"}));
  EXPECT_EQ(Stored().Encode(), before);

  service_.SetRevoked(true);
  const Ping revoked = PingServer(Guarded(), clock_);
  ASSERT_FALSE(revoked.status.ok());
  EXPECT_TRUE(revoked.status.error().Is(api::ErrRevoked()));
  EXPECT_TRUE(config::LoadToken().ok());  // the loop, not the ping, deletes the credential
}

}  // namespace
}  // namespace orbika::agent::testing
