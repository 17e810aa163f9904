/*
 * Binds this computer to the service and undoes that, with the token stored apart from the rest of
 * the pairing, which lives in the configuration. Pair fills both places; Unpair and forget clear
 * both, and Unpair also tells the service. PairingOf is the one test of being paired, and
 * LoadPairing, Unpair and PingServer all go through it to get a client.
 */
#include "agent/pairing.h"

#include "agent/errors.h"
#include "agent/settings.h"
#include "api/server_url.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "config/secret.h"
#include "platform/hostname.h"
#include "platform/os.h"
#include "printer/printer.h"

namespace orbika::agent {
namespace {

constexpr std::size_t kDeviceNameRunes = 120;

// The first `limit` code points of `s`; an invalid byte counts as one and becomes U+FFFD.
std::string FirstRunes(std::string_view s, std::size_t limit) {
  std::string out;
  // Counts code points rather than bytes, so the cut cannot split a letter: 120 Georgian letters
  // pass whole, though they take 360 bytes.
  for (std::size_t n = 0; n < limit && !s.empty(); ++n) {
    const auto rune = utf8::Decode(s);
    utf8::Append(out, rune.value);
    s.remove_prefix(static_cast<std::size_t>(rune.size));
  }
  return out;
}

// The pairing fields of forget; a failed update is ignored, as unpairing always completes.
void clearPairing() {
  (void)config::Update([](config::Config& c) {
    c.DeviceID = 0;
    c.DeviceName.clear();
    c.VenueName.clear();
    c.VenueLogoURL.clear();
    c.Printer.clear();
  });
}

}  // namespace

std::string_view DefaultServer() { return ORBIKA_DEFAULT_SERVER; }

std::string deviceName(std::string_view typed, std::string_view hostName) {
  std::string_view name = TrimSpace(typed);
  if (name.empty()) name = TrimSpace(hostName);
  if (name.empty()) name = "Computer";
  return FirstRunes(name, kDeviceNameRunes);
}

std::string DeviceName(std::string_view typed) { return deviceName(typed, platform::HostName()); }

Result<api::PairResponse> Pair(const Context& ctx, std::string_view server, std::string_view code,
                               std::string_view name) {
  auto base = api::ValidateServer(server);
  if (!base) return base.error();
  // This client has no token yet, since the reply to its request is what brings one.
  const auto client = api::Client::New(*base, "", api::UserAgent());
  auto reply = client.Pair(ctx, TrimSpace(code), name, platform::kOsName, Version());
  if (!reply) return reply.error();
  // Saved before the configuration is touched, so a token that cannot be kept leaves the old
  // settings as they were.
  if (auto saved = config::SaveToken(reply->Token); !saved) return saved.error();

  // The printer and width are copied even when empty or 0; the first heartbeat applies the rest.
  const auto [cfg, status] = config::Update([&](config::Config& c) {
    c.Server = *base;
    c.DeviceID = reply->Device.ID;
    c.DeviceName = reply->Device.Name;
    c.VenueName = reply->Venue.Name;
    c.VenueLogoURL = std::string(TrimSpace(reply->Venue.LogoURL));
    c.Printer = reply->Config.Printer;
    c.PaperWidth = reply->Config.PaperWidth;
  });
  if (!status) return status.error();
  return reply;
}

Status Unpair(const Context& ctx) {
  // The local side is undone whatever the service says.
  if (const auto pairing = LoadPairing()) (void)pairing->client.Unpair(ctx);
  // The status is held back until the pairing fields are cleared, so a failed deletion does not
  // keep the device id in place.
  Status deleted = config::DeleteToken();
  clearPairing();
  return deleted;
}

void forget() {
  (void)config::DeleteToken();
  clearPairing();
}

Result<Pairing> PairingOf(config::Config cfg, const Logger& logger) {
  // The device id of 0 that clearPairing leaves ends here, before the token's store is asked.
  if (cfg.DeviceID <= 0 || cfg.Server.empty()) return ErrNotPaired();
  auto token = config::LoadToken(logger);
  // Only a token that is truly absent reads as not paired; other errors pass through unchanged, so
  // that a store out of reach is not mistaken for an unpaired computer.
  if (!token) return token.error().Is(config::ErrTokenNotFound()) ? ErrNotPaired() : token.error();
  // Built before the return below moves cfg away, as it reads cfg.Server.
  api::Client client = api::Client::New(cfg.Server, *token, api::UserAgent());
  return Pairing{.cfg = std::move(cfg), .client = std::move(client)};
}

Result<Pairing> LoadPairing(const Logger& logger) {
  auto cfg = config::LoadChecked();
  if (!cfg) return cfg.error();
  return PairingOf(std::move(*cfg), logger);
}

Ping PingServer(const Context& ctx, const Clock& clock) {
  const auto pairing = LoadPairing();
  if (!pairing) return {.status = pairing.error()};
  const auto printers = printer::List(ctx, networkPrinters(pairing->cfg));
  // The clock starts after the printers are listed, so a slow listing does not count as server
  // delay.
  const auto sent = clock.Monotonic();
  auto reply = pairing->client.Heartbeat(ctx, printers, platform::kOsName, Version());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - sent);
  // A request that failed still reports the time it took.
  return {.elapsedMs = elapsed.count(), .status = reply ? Ok() : Status(reply.error())};
}

}  // namespace orbika::agent
