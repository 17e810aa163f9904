// The fake service as the control panel is tried by hand against it: what one endpoint changes,
// the others answer with.

#include "fake_service.h"

#include <gtest/gtest.h>

#include "api/client.h"
#include "platform/http.h"

namespace orbika::api {
namespace {

using testing::FakeService;

// GoogleTest builds a new fixture for each test, so every test starts with its own service and
// client, and changes made through one endpoint can't leak into another test.
class FakeServiceTest : public ::testing::Test {
 protected:
  // Asks the service anew on each call, so the answer shows the state at that moment. A failed
  // request is recorded as a non-fatal failure and gives a default response, which lets the
  // caller's own assertions go on without dereferencing an error.
  HeartbeatResponse Heartbeat() {
    auto reply = client.Heartbeat(ctx, {}, "linux", "1.0.0");
    EXPECT_TRUE(reply) << reply.error().Text();
    return reply ? std::move(*reply) : HeartbeatResponse{};
  }

  // Must stay above the client: members are initialised in order of declaration, and the client's
  // initialiser calls service.URL().
  FakeService service;
  Client client = Client::New(service.URL(), std::string(FakeService::kToken), UserAgent());
  Context ctx = Context::Background();
};

TEST_F(FakeServiceTest, VenuePrintersChangedThroughTheirEndpointsShowInTheNextHeartbeat) {
  const auto added = client.AddPrinter(ctx, "tcp://127.0.0.1:9100", "kitchen", 58);
  ASSERT_TRUE(added) << added.error().Text();
  ASSERT_EQ(added->Printers.size(), 1u);
  const std::int64_t id = added->Printers[0].ID;
  ASSERT_TRUE(Heartbeat().Printers.has_value());
  // Compares whole printers, so the ID in the heartbeat has to be the one the add call returned.
  EXPECT_EQ(*Heartbeat().Printers, added->Printers);

  // Only AutoPrint is set here. The purpose given when the printer was added has to survive, so a
  // field left out of an update means no change.
  ASSERT_TRUE(client.UpdatePrinter(ctx, id, {.AutoPrint = true}));
  const auto updated = Heartbeat().Printers.value_or(std::vector<VenuePrinter>{});
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_TRUE(updated[0].AutoPrint);
  EXPECT_EQ(updated[0].Purpose, "kitchen");

  ASSERT_TRUE(client.DeletePrinter(ctx, id));
  // The list has to be present and empty. An absent one would compare unequal to an empty vector
  // and fail here.
  EXPECT_EQ(Heartbeat().Printers, std::vector<VenuePrinter>{});
}

TEST_F(FakeServiceTest, TheSettingsTerminalFollowsTheTerminalList) {
  PaymentTerminalConfig terminal;
  terminal.Provider = "dev";
  terminal.Name = "Front";
  ASSERT_TRUE(client.Settings(ctx, {.PaymentsEnabled = true, .Terminal = terminal}));
  const ServerConfig set = Heartbeat().Config;
  ASSERT_TRUE(set.PaymentTerminal.has_value());
  ASSERT_TRUE(set.PaymentTerminals.has_value());
  // One terminal set through the settings call shows up twice: as the single terminal and as the
  // only entry of the list, equal in every compared field.
  EXPECT_EQ(*set.PaymentTerminals, std::vector<PaymentTerminalConfig>{*set.PaymentTerminal});
  EXPECT_TRUE(set.PaymentsEnabled);

  // Copied from the heartbeat rather than from the local terminal above, because the update and
  // the delete below address it by the ID in that answer.
  PaymentTerminalConfig renamed = *set.PaymentTerminal;
  renamed.Name = "Back";
  ASSERT_TRUE(client.UpdatePaymentTerminal(ctx, renamed.ID, renamed));
  const ServerConfig changed = Heartbeat().Config;
  ASSERT_TRUE(changed.PaymentTerminal.has_value());
  EXPECT_EQ(changed.PaymentTerminal->Name, "Back");

  // Left behind, the single terminal would bring the deleted one back to the agent.
  ASSERT_TRUE(client.DeletePaymentTerminal(ctx, renamed.ID));
  const ServerConfig deleted = Heartbeat().Config;
  EXPECT_FALSE(deleted.PaymentTerminal.has_value());
  EXPECT_EQ(deleted.PaymentTerminals, std::vector<PaymentTerminalConfig>{});
}

TEST_F(FakeServiceTest, TheLogoRouteServesAPNGWithoutAToken) {
  EXPECT_EQ(service.LogoURL(), service.URL() + "/fake/logo.png");
  // A bare session instead of the fixture's client, which was built with the token, so the request
  // carries none.
  const platform::HttpSession session;
  const auto response = session.Send(ctx, {.method = "GET", .url = service.LogoURL()});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("Content-Type"), "image/png");
  // The signature, then the header chunk of a 48×48 image.
  EXPECT_EQ(response->body.substr(0, 24), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x30\0\0\0\x30", 24));
}

}  // namespace
}  // namespace orbika::api
