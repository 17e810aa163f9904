#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace orbika::platform {

// The time and size limits of every transfer of a session. The defaults suit short JSON exchanges; a
// download sets its own.
struct HttpLimits {
  std::chrono::milliseconds overall{30'000};          // the whole exchange, body included
  std::chrono::milliseconds connect{10'000};          // TCP and TLS set-up
  std::chrono::milliseconds responseHeaders{20'000};  // from the request sent to the headers read
  std::size_t maxBody = 1'048'576;                    // bytes of an answer's body read at most
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // http or https
  // "Name: value" lines, sent as given. Besides them only what the exchange itself needs goes out
  // (Host, Content-Length): no content type, no "Expect: 100-continue".
  std::vector<std::string> headers;
  // POST, PUT and PATCH without a body still state "Content-Length: 0"; some servers refuse them
  // otherwise.
  std::optional<std::string> body;
};

// An answer whose headers arrived.
struct HttpResponse {
  int status = 0;  // of the final answer: interim 1xx answers are skipped, redirects never followed
  // The final answer's header lines in their order, names as sent and values without surrounding
  // blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when a sink took the body
  // The body went past HttpLimits::maxBody: it ends at the limit and the connection was dropped.
  bool truncated = false;
  // Why the body is incomplete when the transfer failed after the headers arrived: the Context ended,
  // a time limit passed, the connection was lost, or the sink refused a piece.
  std::optional<Error> failure;

  // The value of the first header named `name`, without regard to case; empty when there is none.
  std::string Header(std::string_view name) const;
};

// A piece of an answer's body as it arrives.
struct HttpBodyChunk {
  int status = 0;  // of the answer it belongs to
  std::string_view bytes;
  std::uint64_t received = 0;          // bytes of the body so far, these included
  std::optional<std::uint64_t> total;  // the length the answer announced, when it did
};

// Takes an answer's body piece by piece, to write it to a file and show the progress, say. An error
// stops the transfer and becomes the response's failure.
using HttpBodySink = std::function<Status(const HttpBodyChunk& chunk)>;

// An HTTP(S) client with its pool of idle connections. Copies share the pool (at most four idle
// connections), so sequential transfers reuse one connection; a session never changes once made and
// may be used from several threads at once.
//
// Proxies come from the environment (http_proxy, https_proxy, no_proxy), but loopback addresses never
// go through one. Redirects are answers like any other. TLS is 1.2 or later, with the server's
// certificate and name verified.
class HttpSession {
 public:
  explicit HttpSession(HttpLimits limits = {});

  // Sends `request` and reads the answer. Fails when no answer's headers arrived, with the Context's
  // error or one of the transport's: "connection refused", "no such host", "connection timed out",
  // "request timed out", "timeout awaiting response headers", "connection closed without an
  // answer", "response header too large", "invalid header value" (a header line with a line break),
  // "tls: …" and the like.
  Result<HttpResponse> Send(const Context& ctx, const HttpRequest& request) const;

  // As Send, with the body handed to `sink` as it arrives instead of kept in the response.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& request, const HttpBodySink& sink) const;

 private:
  struct Pool;  // of the implementation

  HttpLimits limits_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace orbika::platform
