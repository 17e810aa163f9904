/*
 * Takes a payment over one TCP connection that lives as long as the call. The address is split
 * into host and port, the connection is opened, one request line is sent, and the first line that
 * comes back goes to ParseTerminalReply for a verdict. Each of these steps that fails ends the
 * payment with a code of its own, so the caller can tell whether the request had gone out. The
 * reachability check shares the dialling code but sends nothing. No state is carried from one
 * payment to the next.
 */
#include "payment/lan_ecr.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/quote.h"
#include "base/strings.h"
#include "payment/ascii.h"
#include "payment/reply_parse.h"
#include "platform/tcp.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 5s;
constexpr auto kTestConnectLimit = 3s;
constexpr auto kReplyLimit = 45s;  // for writing the request and reading the reply, from connecting
constexpr std::size_t kReadBuffer = 4096;
// A reply line is short; a peer that sends more without a line feed is no terminal.
constexpr std::size_t kMaxReplyLine = 64 * 1024;

bool IsLocalDevice(std::string_view transport) {
  return transport == "usb" || transport == "com" || transport == "serial";
}

bool IsNetwork(std::string_view transport) {
  return transport.empty() || transport == "tcp" || transport == "lan" || transport == "network";
}

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[host]:port", the default port added when the address has no ":" at all.
Result<Endpoint> ParseAddress(std::string_view address) {
  std::string text(address);
  if (text.find(':') == std::string::npos) text.append(":").append(std::to_string(kLanDefaultPort));
  const auto fail = [&](std::string_view why) { return Error::New(fmt::format("address {}: {}", text, why)); };
  std::string_view host;
  std::string_view port;
  const std::string_view view(text);
  if (view.front() == '[') {
    const std::size_t close = view.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 >= view.size() || view[close + 1] != ':') return fail("missing port in address");
    host = view.substr(1, close - 1);
    port = view.substr(close + 2);
  } else {
    const std::size_t colon = view.rfind(':');
    host = view.substr(0, colon);
    // The split is at the last colon, so one left in the host means a bare IPv6 address: "::1" is
    // refused here and has to be typed with brackets and a port.
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = view.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first character that is no digit, so the check on `end` refuses "80x".
  // The range check keeps the cast to 16 bits below lossless.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return fail("invalid port");
  }
  if (host.empty()) return fail("missing host");
  return Endpoint{std::string(host), static_cast<std::uint16_t>(value)};
}

Result<platform::TcpStream> Dial(const Context& ctx, std::string_view address, std::chrono::milliseconds limit) {
  auto endpoint = ParseAddress(address);
  if (!endpoint) return endpoint.error();
  return platform::TcpStream::Connect(ctx, endpoint->host, endpoint->port, limit);
}

// Everything up to and including the first line feed. Bytes after it are not read.
Result<std::string> ReadLine(const Context& ctx, platform::TcpStream& stream) {
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    auto n = stream.Read(ctx, buffer);
    if (!n) return n.error();
    // A line cut short is refused, not parsed: "RESULT=05" broken off after "RESULT=0" would read
    // as an approval.
    if (*n == 0) return Error::New("read " + stream.peer() + ": connection closed before the end of the reply line");
    const std::string_view got(buffer, *n);
    const std::size_t feed = got.find('\n');
    line.append(got.substr(0, feed == std::string_view::npos ? got.size() : feed + 1));
    if (feed != std::string_view::npos) return line;
    if (line.size() > kMaxReplyLine) return Error::New("read " + stream.peer() + ": reply line too long");
  }
}

}  // namespace

Status TestConnection(const Context& ctx, std::string_view transport, std::string_view address) {
  const std::string kind = ToLowerASCII(TrimSpace(transport));
  const std::string addr(TrimSpace(address));
  if (addr.empty()) return Error::New("address required");
  if (IsNetwork(kind)) {
    auto stream = Dial(ctx, addr, kTestConnectLimit);
    if (!stream) return stream.error();
    return Ok();  // closed at once when `stream` goes
  }
  if (IsLocalDevice(kind)) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::status(addr, ec))) return Ok();
    // A Windows port name such as COM3 is no file; it passes, as the port cannot be checked here.
    if (ToUpperASCII(addr).starts_with("COM")) return Ok();
    // A missing path may be reported through the status alone, with `ec` left clear; the fallback
    // keeps an error without a cause from being returned.
    return Error::FromErrorCode("stat " + addr, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return Error::New("unknown transport " + Quote(kind));
}

Outcome LanECRAdapter::GetStatus(const Context&, const Request&) {
  return {Unknown("NO_STATUS", "LAN ECR has no async status — see last Pay"), std::nullopt};
}

Outcome LanECRAdapter::Pay(const Context& ctx, const Request& request) {
  const std::string address(TrimSpace(Address));
  if (address.empty()) return {Unknown("NO_ADDR", "device address not set"), ErrNotConfigured()};
  const std::string transport = ToLowerASCII(TrimSpace(Transport));
  if (IsLocalDevice(transport)) {
    // Either way the call ends without a request being sent: a device that is absent gives
    // "UNREACHABLE", one that is present "PROTOCOL_PENDING".
    if (auto present = TestConnection(ctx, transport, address); !present) return Failed("UNREACHABLE", present.error());
    return {Unknown("PROTOCOL_PENDING", "USB/COM ECR frame not wired yet — use LAN or file_exchange/cli"),
            Error::New("usb ecr protocol pending")};
  }

  auto stream = Dial(ctx, address, kConnectLimit);
  if (!stream) return Failed("UNREACHABLE", stream.error());
  const Context limited = WithTimeout(ctx, clock_, kReplyLimit).first;
  const std::string requestLine = fmt::format("PAY {}\n", request.AmountCents);
  if (auto sent = stream->WriteAll(limited, requestLine); !sent) return Failed("SEND_FAIL", sent.error());
  auto line = ReadLine(limited, *stream);
  // The request has been sent by now, so the terminal may have taken the payment although no reply
  // line arrived. The code differs from "UNREACHABLE", where nothing was sent.
  if (!line) return Failed("RECV_FAIL", line.error());
  const std::string_view reply = TrimSpace(*line);
  TerminalResult result = ParseTerminalReply(reply, "lan_ecr");
  // A reply without a verdict carries an error besides the result; a refusal is a proper answer
  // and carries none.
  if (result.Status == "unknown") return {std::move(result), ErrUnexpectedReply(reply)};
  return {std::move(result), std::nullopt};
}

}  // namespace orbika::payment
