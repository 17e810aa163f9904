#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace orbika::desktop {

// The background task of self-update for the life of the program: a check at once, whatever the
// settings, then every quarter of an hour a check when the automatic check is on and a day has
// passed since the last one, and on every tick the chance of an automatic install.
class UpdateLoop {
 public:
  static constexpr std::chrono::minutes kTick{15};
  static constexpr std::chrono::hours kCheckEvery{24};

  // Each runs on the loop's thread and is given the loop's context, which ends with the loop.
  struct Hooks {
    std::function<void(const Context&)> check;        // failures are the hook's to log
    std::function<void(const Context&)> autoInstall;  // decides itself whether it is time
    std::function<bool()> autoCheckOn;                // the setting; true when it cannot be read
  };

  UpdateLoop(Hooks hooks, Clock& clock);
  UpdateLoop(const UpdateLoop&) = delete;
  UpdateLoop& operator=(const UpdateLoop&) = delete;
  // Ends the loop, cutting short a check or install under way, and waits for it.
  ~UpdateLoop();

 private:
  void run(const Context& ctx);

  const Hooks hooks_;
  Clock& clock_;
  CancelFunc stop_;
  std::jthread thread_;  // last: started after what it uses
};

}  // namespace orbika::desktop
