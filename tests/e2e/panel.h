#pragma once

// The page's side of a running program's control panel, for tests that drive it as the page does.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "platform/http.h"

namespace orbika::e2e {

using namespace std::chrono_literals;
using json::Json;

// What the program prints before its control panel's launch address.
inline constexpr std::string_view kPanelPrefix = "control panel: ";

// An answer of the bridge.
struct Answer {
  int status = 0;
  Json body;  // null when the body is not JSON
};

// The page's side of the bridge: the launch address split into the origin and the secret.
class Panel {
 public:
  static std::optional<Panel> FromLine(std::string_view text) {
    const auto at = text.find(kPanelPrefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view address = text.substr(at + kPanelPrefix.size());
    address = address.substr(0, address.find('\n'));
    const auto hash = address.find("/#");
    if (hash == std::string_view::npos) return std::nullopt;
    return Panel(std::string(address.substr(0, hash)), std::string(address.substr(hash + 2)));
  }

  const std::string& origin() const { return origin_; }
  const std::string& secret() const { return secret_; }
  std::string address() const { return origin_ + "/#" + secret_; }

  // Calls an operation as the page does; `headers` replace nothing and go out in addition.
  Answer Raw(std::string method, std::string path, std::optional<std::string> body,
             std::vector<std::string> headers) const {
    platform::HttpRequest request{
        .method = std::move(method), .url = origin_ + path, .headers = std::move(headers), .body = std::move(body)};
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    const auto response = session_.Send(ctx, request);
    cancel();
    if (!response) {
      ADD_FAILURE() << response.error().Text();
      return {};
    }
    return {.status = response->status, .body = Json::parse(response->body, nullptr, false)};
  }

  Answer Call(std::string_view op, const Json& args = Json::array()) const {
    return Raw("POST", "/bridge/" + std::string(op), args.dump(),
               {"X-Orbika-Session: " + secret_, "Content-Type: application/json", "Origin: " + origin_});
  }

  // The operation's JSON after a 200.
  Json Op(std::string_view op, const Json& args = Json::array()) const {
    const Answer answer = Call(op, args);
    EXPECT_EQ(answer.status, 200) << op << ": " << answer.body.dump();
    return answer.body;
  }

 private:
  Panel(std::string origin, std::string secret) : origin_(std::move(origin)), secret_(std::move(secret)) {}

  std::string origin_;
  std::string secret_;
  platform::HttpSession session_{platform::HttpLimits{.overall = 60s, .responseHeaders = 60s}};
};

// The page's event stream, read on a thread of its own until destroyed.
class Events {
 public:
  explicit Events(const Panel& panel) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = std::move(cancel);
    reader_ = std::jthread([this, ctx = ctx, panel] {
      const platform::HttpSession session(platform::HttpLimits{.overall = 600s, .responseHeaders = 10s});
      (void)session.Stream(ctx,
                           {.method = "GET",
                            .url = panel.origin() + "/bridge/events",
                            .headers = {"X-Orbika-Session: " + panel.secret()}},
                           [this](const platform::HttpBodyChunk& chunk) {
                             Take(chunk.bytes);
                             return Ok();
                           });
    });
  }
  ~Events() { cancel_(); }

  // The data of the next event named `name` for which `wanted` holds; none after a generous limit.
  std::optional<Json> Next(std::string_view name, const std::function<bool(const Json&)>& wanted = nullptr,
                           std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (; taken_ < events_.size(); ++taken_) {
        const auto& [event, data] = events_[taken_];
        if (event == name && (!wanted || wanted(data))) {
          found = data;
          ++taken_;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Take(std::string_view bytes) {
    std::lock_guard lock(mu_);
    pending_ += bytes;
    for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
      const std::string block = pending_.substr(0, end);
      pending_.erase(0, end + 2);
      std::string event, data;
      for (std::size_t pos = 0; pos < block.size();) {
        const auto eol = std::min(block.find('\n', pos), block.size());
        const std::string_view line(block.data() + pos, eol - pos);
        if (line.starts_with("event: ")) event = line.substr(7);
        if (line.starts_with("data: ")) data += line.substr(6);
        pos = eol + 1;
      }
      if (!event.empty()) events_.emplace_back(event, Json::parse(data, nullptr, false));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::vector<std::pair<std::string, Json>> events_;
  std::size_t taken_ = 0;
  CancelFunc cancel_;
  std::jthread reader_;
};

}  // namespace orbika::e2e
