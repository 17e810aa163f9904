/*
 * Carries out one HTTP exchange with the service and sorts its end into success, revoked device,
 * error status, undecodable body or failed transport. Do builds the request from the shared base,
 * token and user agent, sends it through the shared session, and passes a complete answer to
 * Interpret. The endpoint methods rest on Do and see only its Outcome.
 */
#include "api/client.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"
#include "base/version.h"
#include "platform/os.h"

namespace orbika::api {

// Lives as long as any copy of the Client; its strings are not changed after New.
struct Client::Shared {
  std::string base;
  std::string token;
  std::string userAgent;
  platform::HttpSession http;
};

std::string HTTPError::Text() const {
  if (Message.empty()) return fmt::format("server error {}", Status);
  return fmt::format("server error {}: {}", Status, Message);
}

const HTTPError* AsHttpError(const Error& err) { return err.As<HTTPError>(); }

// One static object, since callers recognise this error by identity and a second instance would
// not match.
const Error& ErrRevoked() {
  static const Error err = Error::New("device was disconnected on the website");
  return err;
}

std::string UserAgent() {
  return fmt::format("OrbikaAgent/{} ({}; {})", Version(), platform::kOsName, platform::kArchName);
}

Client Client::New(std::string base, std::string token, std::string userAgent, ClientLimits limits) {
  return Client(std::make_shared<Shared>(
      Shared{std::move(base), std::move(token), std::move(userAgent), platform::HttpSession(limits)}));
}

const std::string& Client::Base() const { return shared_->base; }

namespace {

std::vector<std::string> HeaderLines(const std::string& userAgent, const std::string& token, bool hasBody) {
  std::vector<std::string> lines = {"Accept: application/json", "User-Agent: " + userAgent};
  if (hasBody) lines.emplace_back("Content-Type: application/json");
  if (!token.empty()) lines.push_back("Authorization: Bearer " + token);
  return lines;
}

// Turns a complete answer into the outcome the callers tell apart.
Outcome Interpret(int status, const std::string& body, bool holdsToken, const ReplyDecoder& decode) {
  // Without a token, or with another code, a 401 goes on to the general error below.
  if (status == 401 && holdsToken) {
    ErrorBody reply;
    if (json::Decode(body, reply) && reply.Code == "revoked") return Outcome{status, ErrRevoked()};
  }
  // The decoder is not run here, so its target keeps the value it had before the call.
  if (status == 204) return Outcome{status, std::nullopt};
  if (status >= 200 && status <= 299) {
    if (decode) {
      if (auto decoded = decode(body); !decoded) {
        return Outcome{status, Error::Wrap("bad server response", decoded.error())};
      }
    }
    return Outcome{status, std::nullopt};
  }
  ErrorBody reply;
  // An error page that is not JSON still gives "server error 502"; the reset clears anything a
  // failed decode left behind.
  if (!json::Decode(body, reply)) reply = {};
  HTTPError httpError{status, std::move(reply.Code), std::move(reply.Message)};
  // Built before the move below empties the message.
  std::string text = httpError.Text();
  return Outcome{status, Error::WithDetail(std::move(text), std::move(httpError))};
}

}  // namespace

Outcome Client::Do(const Context& ctx, std::string_view method, std::string_view path,
                   const std::optional<json::Json>& body, const ReplyDecoder& decode) const {
  const Shared& s = *shared_;
  platform::HttpRequest request{.method = std::string(method), .url = s.base + std::string(path)};
  if (body) request.body = json::Dump(*body);
  // Follows the body's assignment, because the Content-Type line depends on it.
  request.headers = HeaderLines(s.userAgent, s.token, request.body.has_value());
  const auto fail = [&](int status, const Error& cause) {
    return Outcome{status, Error::Wrap(ToLowerASCII(method) + " " + request.url, cause)};
  };

  const auto response = s.http.Send(ctx, request);
  if (!response) return fail(0, response.error());
  // Here the failure came with a response, so its status is kept instead of 0.
  if (response->failure) return fail(response->status, *response->failure);
  return Interpret(response->status, response->body, !s.token.empty(), decode);
}

}  // namespace orbika::api
