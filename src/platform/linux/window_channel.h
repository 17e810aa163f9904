#pragma once

// What the agent and the window's child process say to each other over their socket, shared by
// window_host.cpp and window_child.cpp. Internal to src/platform/linux.
//
// Each message is a header line "<verb> <length>\n" and then exactly <length> bytes of payload, so
// an address or a PNG travels as it is. Agent to child: "title", "icon" (PNG), "load" (the launch
// address), "show", "hide", "quit". Child to agent: "shown" and "hidden" once it has done what it
// was told, "closed" (the user closed the window, which only hid it), "open" (an address outside
// the page's origin that the user followed), "error" (why the child gives up, for the log). As the
// child reports in order, the last report tells the agent whether the window is hidden, even when
// a close crosses a show on the way.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace orbika::platform::window::channel {

// The socket's descriptor number in the child.
inline constexpr int kChildFd = 3;

// Larger payloads break the stream: a 1024-pixel icon is well below it.
inline constexpr std::size_t kMaxPayload = std::size_t{4} << 20;

struct Message {
  std::string verb;
  std::string payload;
};

std::string Frame(std::string_view verb, std::string_view payload = {});

// Cuts the bytes read from the socket into messages.
class Reader {
 public:
  void Append(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole message; none while more bytes are needed or once the stream is broken.
  std::optional<Message> Next();
  // The bytes are not frames (or too large): nothing more can be read from this stream.
  bool broken() const { return broken_; }

 private:
  std::string buffer_;
  bool broken_ = false;
};

// Reads what `fd` has ready without waiting. False at end of stream, on an error, or when the
// stream is broken.
bool ReadAvailable(int fd, Reader& reader);

// Writes all of `bytes`, without SIGPIPE when the other side has gone.
Status Send(int fd, std::string_view bytes);

// True when `url` is on the origin (scheme, host and port) of `address`: the one site the window
// may show.
bool SameOrigin(std::string_view address, std::string_view url);

}  // namespace orbika::platform::window::channel
