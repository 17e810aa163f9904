#include <charconv>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "platform/tcp.h"
#include "printer/address.h"
#include "printer/output.h"

namespace orbika::printer {
namespace {

// TcpStream's errors already name their operation and the peer it resolved ("connect 10.0.0.5:9100:
// connection refused"). Ours name the printer's address as configured, so the reason is taken over
// under our own prefix, keeping its identity, rather than wrapped whole, which would name the
// address twice.
Error Failed(std::string_view op, std::string_view address, const Error& err) {
  const std::string prefix = std::string(op) + " " + std::string(address);
  if (const auto* sys = err.As<SystemErrorDetail>()) {
    // The reason as the platform worded it: Windows' runtime has no words for the network's codes.
    const std::string& text = err.Text();
    const auto reason = text.find(": ");
    return Error::WithDetail(prefix + (reason == std::string::npos ? ": " + text : text.substr(reason)), *sys);
  }
  if (err.Is(platform::ErrTimeout())) return Error::Wrap(prefix, platform::ErrTimeout());
  if (err.Is(ErrCanceled())) return Error::Wrap(prefix, ErrCanceled());
  return Error::Wrap(prefix, err);
}

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// The parts of a normalised address, which always has a valid port after its last colon.
Endpoint Split(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  Endpoint ep{.host = address.substr(0, colon)};
  if (ep.host.starts_with('[')) ep.host = ep.host.substr(1, ep.host.size() - 2);
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), ep.port);
  return ep;
}

}  // namespace

Status printTCP(const Context& ctx, std::string_view address, std::string_view bytes, const TcpLimits& limits) {
  auto normalized = NormalizeNetworkAddr(address);
  if (!normalized) return normalized.error();
  const Endpoint ep = Split(*normalized);

  auto stream = platform::TcpStream::Connect(ctx, ep.host, ep.port, limits.connect);
  if (!stream) return Failed("connect", *normalized, stream.error());
  const Context transfer = WithTimeout(ctx, limits.transfer).first;
  if (auto written = stream->WriteAll(transfer, bytes); !written) {
    return Failed("write", *normalized, written.error());
  }
  // Written is only queued: the receipt is out once the printer has taken every byte.
  if (auto sent = stream->WaitSent(transfer); !sent) return Failed("write", *normalized, sent.error());
  // Every byte was taken. Shutting down our side and reading what the printer still sends (status
  // bytes) until it closes keeps close() from turning into a reset, on which a printer may drop what
  // it took but has not printed yet. If that goes wrong or times out, the receipt counts as printed.
  if (stream->ShutdownWrite()) (void)stream->DrainUntilClosed(transfer, limits.quiet);
  stream->Close();
  return Ok();
}

}  // namespace orbika::printer
