#include "platform/http.h"

#include "base/strings.h"

namespace orbika::platform {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFoldASCII(key, name)) return value;
  }
  return {};
}

// Stream, each OS's own, with the body kept in the response.
Result<HttpResponse> HttpSession::Send(const Context& ctx, const HttpRequest& request) const {
  std::string body;
  auto response = Stream(ctx, request, [&body](const HttpBodyChunk& chunk) {
    body.append(chunk.bytes);
    return Ok();
  });
  if (response) response->body = std::move(body);
  return response;
}

}  // namespace orbika::platform
