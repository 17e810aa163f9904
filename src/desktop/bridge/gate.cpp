/*
 * Judges a request by its facts alone and answers with the first refusal that applies, or nullopt.
 * The host, origin and session checks come ahead of the operation lookup, so a caller without the
 * session cannot learn which operations exist.
 */
#include "desktop/bridge/gate.h"

#include <string>

namespace orbika::desktop::bridge {
namespace {

bool OurHost(std::string_view host, int port) {
  // The port is part of the match: with port 8080, "localhost:8080" passes and a bare "localhost"
  // does not.
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

}  // namespace

bool SameSecret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

std::optional<Refusal> Check(const RequestFacts& request, const GateKeys& keys) {
  if (!request.host || !OurHost(*request.host, keys.port)) return Refusal{421, "foreign host"};
  if (request.origin && *request.origin != "http://" + std::string(*request.host)) {
    return Refusal{403, "foreign origin"};
  }
  if (request.fetchSite && *request.fetchSite != "same-origin" && *request.fetchSite != "none") {
    return Refusal{403, "cross-site request"};
  }

  const bool bridge = request.path.starts_with(kOperationPrefix);
  if (bridge && !(request.session && SameSecret(*request.session, keys.secret))) {
    return Refusal{401, "no session"};
  }
  // This path starts with the prefix too, so its session was checked above; it is taken out here
  // before the lookup among operations.
  if (request.path == kEventsPath) {
    if (request.method != "GET") return Refusal{405, "method not allowed"};
  } else if (bridge) {
    if (!keys.operations->contains(request.path.substr(kOperationPrefix.size()))) {
      return Refusal{404, "unknown operation"};
    }
    if (request.method != "POST") return Refusal{405, "method not allowed"};
  } else if (request.method != "GET" && request.method != "HEAD") {
    return Refusal{405, "method not allowed"};
  }
  if (request.contentLength > kMaxBody) return Refusal{413, "body too large"};
  return std::nullopt;
}

}  // namespace orbika::desktop::bridge
