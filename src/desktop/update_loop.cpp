#include "desktop/update_loop.h"

#include <utility>

namespace orbika::desktop {

UpdateLoop::UpdateLoop(Hooks hooks, Clock& clock) : hooks_(std::move(hooks)), clock_(clock) {
  auto [ctx, stop] = WithCancel(Context::Background());
  stop_ = std::move(stop);
  thread_ = std::jthread([this, ctx = std::move(ctx)] { run(ctx); });
}

UpdateLoop::~UpdateLoop() {
  stop_();
  thread_.join();
}

void UpdateLoop::run(const Context& ctx) {
  hooks_.check(ctx);
  auto lastCheck = clock_.Monotonic();
  hooks_.autoInstall(ctx);
  while (clock_.Sleep(ctx, kTick)) {
    // A failed check counts as made: the next one is a day later, not a tick later.
    if (hooks_.autoCheckOn() && clock_.Monotonic() - lastCheck >= kCheckEvery) {
      hooks_.check(ctx);
      lastCheck = clock_.Monotonic();
    }
    hooks_.autoInstall(ctx);
  }
}

}  // namespace orbika::desktop
