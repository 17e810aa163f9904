#pragma once

// Time limits and waits that every system's blocking calls share. Internal to src/platform.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "platform/tcp.h"

namespace orbika::platform::deadline {

using Clock = Context::SteadyClock;
using TimePoint = Clock::time_point;

std::optional<TimePoint> Earliest(std::optional<TimePoint> a, std::optional<TimePoint> b);

// The error of an operation that its context ended: a passed deadline reads as a time-out.
Error Ended(std::string_view op, const Error& why);

// Each of the `left` attempts still to make gets an equal share of the time until `until`, at least
// 2 seconds, so that one silent address does not use up the time of those after it.
std::optional<TimePoint> AttemptLimit(std::optional<TimePoint> until, std::size_t left);

// Runs `work`, a call that cannot be interrupted, on a thread of its own and waits for its answer
// until the context ends or `limit` passes. The thread is then left behind: it touches nothing but
// the state it keeps alive.
template <class Work>
auto OnOwnThread(const Context& ctx, std::optional<TimePoint> limit, const std::string& op, Work work)
    -> Result<decltype(work())> {
  using Answer = decltype(work());
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool canceled = false;
    std::optional<Answer> answer;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work = std::move(work)]() mutable {
      Answer answer = work();
      {
        std::lock_guard lock(shared->mu);
        shared->answer = std::move(answer);
      }
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::FromErrorCode(op, e.code());
  }
  const auto registration = ctx.OnCancel([shared] {
    {
      std::lock_guard lock(shared->mu);
      shared->canceled = true;
    }
    shared->cv.notify_all();
  });
  const auto until = Earliest(limit, ctx.Deadline());
  std::unique_lock lock(shared->mu);
  const auto settled = [&] { return shared->answer.has_value() || shared->canceled; };
  if (until) {
    shared->cv.wait_until(lock, *until, settled);
  } else {
    shared->cv.wait(lock, settled);
  }
  if (shared->answer) return std::move(*shared->answer);
  if (shared->canceled) return Ended(op, ctx.Err().value_or(ErrCanceled()));
  return Error::Wrap(op, ErrTimeout());
}

}  // namespace orbika::platform::deadline
