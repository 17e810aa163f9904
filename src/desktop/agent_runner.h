#pragma once

#include <memory>
#include <utility>

#include "agent/runner.h"
#include "desktop/supervisor.h"

namespace orbika::desktop {

// Lets the supervisor drive the agent loop without the agent knowing about the desktop. The page
// operations reach the same runner through runner().
class AgentRunner final : public SupervisedRunner {
 public:
  explicit AgentRunner(std::shared_ptr<agent::Runner> runner) : runner_(std::move(runner)) {}

  Status Run(const Context& ctx) override { return runner_->Run(ctx); }
  void Wake() override { runner_->Wake(); }

  const std::shared_ptr<agent::Runner>& runner() const { return runner_; }

 private:
  std::shared_ptr<agent::Runner> runner_;
};

}  // namespace orbika::desktop
