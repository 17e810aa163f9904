#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "payment/adapter.h"

namespace orbika::payment {

// The port of a LAN terminal whose address names none.
inline constexpr std::uint16_t kLanDefaultPort = 10009;

// Drives a terminal with an electronic-cash-register interface on the network: one TCP connection
// per payment, the request line "PAY <amount in minor units>", one reply line back. A terminal
// attached by USB or a serial port is checked for presence only; no payment protocol is spoken to
// it, so such a payment ends "unknown" with "PROTOCOL_PENDING".
class LanECRAdapter final : public Adapter {
 public:
  // The reply's time limit runs on `clock`.
  explicit LanECRAdapter(Clock& clock) : clock_(clock) {}

  std::string Transport;  // "lan" (or anything else): TCP; "usb", "com", "serial": a local device
  std::string Address;    // host or host:port; for a local device its path or port name

  // Always "unknown" with "NO_STATUS": the terminal cannot be asked again.
  Outcome GetStatus(const Context& ctx, const Request& request) override;
  Outcome Pay(const Context& ctx, const Request& request) override;

 private:
  Clock& clock_;
};

// Whether a terminal can be reached: a TCP connection that is opened and closed at once (within 3
// seconds), or for a local device that its path exists (a name beginning "COM" passes as well).
Status TestConnection(const Context& ctx, std::string_view transport, std::string_view address);

}  // namespace orbika::payment
