/*
 * Turns messages into length-prefixed frames and back over a socket, and compares web origins.
 * ReadAvailable feeds received bytes to a Reader, whose Next is called until it has no whole
 * message left; a malformed header breaks the stream for good.
 */
#include "platform/linux/window_channel.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>

namespace orbika::platform::window::channel {
namespace {

// A header line longer than this is no header.
constexpr std::size_t kMaxHeader = 64;

bool IsVerb(std::string_view verb) {
  if (verb.empty()) return false;
  for (char c : verb) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// The scheme and authority of `url` ("http://127.0.0.1:8080"); empty when it has none.
std::string_view Origin(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  const auto origin = url.substr(0, end);
  return origin.size() > scheme + 3 ? origin : std::string_view{};
}

}  // namespace

std::string Frame(std::string_view verb, std::string_view payload) {
  std::string frame;
  // Room for the space, the newline and the 20 digits of the largest 64-bit length.
  frame.reserve(verb.size() + payload.size() + 24);
  frame.append(verb).append(" ").append(std::to_string(payload.size())).append("\n").append(payload);
  return frame;
}

std::optional<Message> Reader::Next() {
  if (broken_) return std::nullopt;
  const auto eol = buffer_.find('\n');
  if (eol == std::string::npos || eol > kMaxHeader) {
    // Without a newline, eol is npos and the buffer size decides: 64 bytes may still become a
    // header, 65 can't.
    broken_ = std::min(eol, buffer_.size()) > kMaxHeader;
    return std::nullopt;
  }
  const std::string_view header(buffer_.data(), eol);
  const auto space = header.find(' ');
  const auto verb = header.substr(0, space);
  const auto digits = space == std::string_view::npos ? std::string_view{} : header.substr(space + 1);
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // Requiring end to reach the last digit rejects "12x".
  if (!IsVerb(verb) || digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
      length > kMaxPayload) {
    broken_ = true;
    return std::nullopt;
  }
  // The header stays buffered and is parsed again on the next call.
  if (buffer_.size() - eol - 1 < length) return std::nullopt;
  Message message{.verb = std::string(verb), .payload = buffer_.substr(eol + 1, length)};
  buffer_.erase(0, eol + 1 + length);
  return message;
}

bool ReadAvailable(int fd, Reader& reader) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      reader.Append({buffer, static_cast<std::size_t>(n)});
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only a drained socket counts as open; zero bytes means end of stream.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !reader.broken();
  }
}

Status Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("window channel", errno);
    // A send may take only part of the bytes.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

bool SameOrigin(std::string_view address, std::string_view url) {
  const auto origin = Origin(address);
  return !origin.empty() && Origin(url) == origin;
}

}  // namespace orbika::platform::window::channel
