// The controller's side of self-update: the status the page shows, the background checks and
// automatic installs, and the page's update operations. The updater (update/) does the work.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/pairing.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/config.h"
#include "config/dirs.h"
#include "desktop/app.h"
#include "desktop/update_restart.h"
#include "update/updater.h"

namespace orbika::desktop {
namespace {

using namespace std::chrono_literals;

// Each limit is laid over the caller's context, so work ends at the limit or when the controller
// shuts down, whichever comes first.
constexpr auto kCheckLimit = 45s;
constexpr auto kInstallLimit = 10min;

// The service the updates come from: the configured one, else the built-in default.
std::string UpdateServerBase() {
  if (const auto cfg = config::Load()) {
    // A server of nothing but blanks counts as not configured.
    if (auto server = std::string(TrimSpace(cfg->Server)); !server.empty()) return server;
  }
  return std::string(agent::DefaultServer());
}

// A release other than the running version is on offer.
bool Newer(const std::optional<update::Release>& release) {
  return release && !release->version.empty() && release->version != Version();
}

int LocalHour(Clock::WallTime now, UtcOffsetFn utcOffset) {
  const auto local = now.time_since_epoch() + utcOffset(now);
  // Flooring and the added 24 keep the result in 0 to 23 for times before the epoch too. Local
  // time half an hour before it floors to -1, and (-1 + 24) % 24 gives 23; 26.5 hours after it
  // gives 2.
  return static_cast<int>(std::chrono::floor<std::chrono::hours>(local).count() % 24 + 24) % 24;
}

}  // namespace

// Builds the updater and the events by which it reports. Each event changes the status under
// updateMu_ and asks for a broadcast after the lock is released. A development build gets no
// updater, so users of updater_ must test for null.
void App::initUpdater() {
  if (IsDevelopmentBuild(Version())) return;
  update::Events events{
      .available =
          [this](const update::Release& release) {
            setUpdateInfo([&](UpdateStatus& u) {
              u.LatestVersion = release.version;
              u.Available = Newer(release);
              u.Error = rolledBack_;  // the page keeps saying why the last try was undone
            });
            // During a check asked for by the page the broadcast is left out, because the page
            // takes the state from that check's own result.
            if (!manualCheck_) changed();
          },
      .noUpdate =
          [this] {
            setUpdateInfo([this](UpdateStatus& u) {
              u.Available = false;
              u.LatestVersion.clear();
              u.Ready = false;
              u.Error.clear();
              rolledBack_.clear();
            });
            if (!manualCheck_) changed();
          },
      .progress =
          [this](std::uint64_t written, std::uint64_t total) {
            setUpdateInfo([&](UpdateStatus& u) {
              u.Busy = true;
              // Multiplied before dividing, since whole-number division would otherwise give 0
              // until the end: 3 of 8 bytes gives 300 / 8 = 37. An unknown total of 0 shows 0 and
              // avoids dividing by zero.
              u.Progress = total > 0 ? static_cast<std::int64_t>(written * 100 / total) : 0;
            });
            changed();
          },
      .ready =
          [this] {
            setUpdateInfo([](UpdateStatus& u) {
              u.Ready = true;
              u.Busy = false;
              u.Progress = 100;
              u.Error.clear();
            });
            changed();
          },
      .failed =
          [this](update::Stage, const std::string& message) {
            setUpdateInfo([&](UpdateStatus& u) {
              u.Busy = false;
              u.Error = message.empty() ? "update_failed" : message;
            });
            changed();
          },
  };
  auto made = update::Updater::Create(
      update::Options{
          .currentVersion = std::string(Version()),
          .serverBase = UpdateServerBase(),
          .publicKey = update::BuildPublicKey(),
          .executable = executable_,
          .clock = &clock_,
          .logger = logger_,
      },
      std::move(events));
  if (!made) {
    logger_.Printf("updater init: {}", made.error().Text());
    // Kept so that a later check by the page can say why there is no updater.
    updaterProblem_ = made.error().Text();
    return;
  }
  updater_ = std::move(*made);
}

void App::stopUpdates() {
  // Cancelled before the loop is destroyed, so that the wait for it is cut short when a check or
  // download is under way. Both shutdown() and the destructor come here; the second call finds no
  // loop left.
  updateLife_.second();
  updateLoop_.reset();
}

// `change` runs with updateMu_ held, which also covers rolledBack_. It must not call state() or
// snapshotUpdate(), which take the same mutex and would deadlock.
void App::setUpdateInfo(const std::function<void(UpdateStatus&)>& change) {
  std::lock_guard lock(updateMu_);
  change(update_);
}

UpdateStatus App::snapshotUpdate() const {
  std::lock_guard lock(updateMu_);
  return update_;
}

void App::runUpdateCheck(const Context& ctx) {
  if (!updater_) return;
  const auto [limited, cancel] = WithTimeout(ctx, clock_, kCheckLimit);
  const auto release = updater_->Check(limited);
  cancel();
  // A failed background check is only logged here, unlike one the page asked for, which also puts
  // the error into the status.
  if (!release) {
    logger_.Printf("update check: {}", release.error().Text());
    return;
  }
  if (Newer(*release)) {
    setUpdateInfo([&](UpdateStatus& u) {
      u.Available = true;
      u.LatestVersion = (*release)->version;
      u.Error = rolledBack_;  // the page keeps saying why the last try was undone
    });
  } else {
    setUpdateInfo([](UpdateStatus& u) {
      u.Available = false;
      u.LatestVersion.clear();
      u.Ready = false;
    });
  }
  changed();
}

void App::maybeAutoInstall(const Context& ctx) {
  const auto cfg = config::Load();
  if (!cfg || !cfg->UpdateAutoInstall) return;
  const UpdateStatus now = snapshotUpdate();
  // Needs a version that an earlier check found. Ready keeps an update that is already installed
  // and waiting for its restart from being installed again.
  if (now.Busy || now.Ready || !now.Available || now.LatestVersion.empty() || now.LatestVersion == Version()) return;
  const int hour = cfg->NormalizedUpdateHour();
  // Compares the hour alone, so a setting of 3 matches from 03:00 to 03:59 local time.
  if (LocalHour(clock_.Now(), utcOffset_) != hour) return;
  logger_.Printf("auto-install update {} at hour {:02}", now.LatestVersion, hour);
  const PageResult installed = installUpdate(ctx);
  if (!installed.OK) {
    logger_.Printf("auto-install failed: {} {}", installed.Error, installed.Detail);
    return;
  }
  // In the night nobody waits for the window: the new version starts in the tray, as autostart would.
  const PageResult restarted = restartAfterUpdate(true);
  if (!restarted.OK) logger_.Printf("auto-restart failed: {} {}", restarted.Error, restarted.Detail);
}

PageResult App::CheckForUpdates() { return checkForUpdates(updateLife_.first); }

PageResult App::checkForUpdates(const Context& ctx) {
  // Tests only whether a shell is attached; this use ends with the condition and does not hold up
  // detach during the check.
  if (!shell()) return fail("offline", "app not ready");
  // Answers without a broadcast: the page takes the state from the result.
  const auto quietOk = [this](std::string detail) {
    return PageResult{.OK = true, .Detail = std::move(detail), .State = state()};
  };
  if (IsDevelopmentBuild(Version())) return quietOk("dev_build");
  if (!updater_) return fail("offline", updaterProblem_);

  // Set only around Check, so that the updater's events still change the status but do not
  // broadcast.
  manualCheck_ = true;
  const auto [limited, cancel] = WithTimeout(ctx, clock_, kCheckLimit);
  const auto release = updater_->Check(limited);
  cancel();
  manualCheck_ = false;
  if (!release) {
    logger_.Printf("check updates: {}", release.error().Text());
    setUpdateInfo([&](UpdateStatus& u) {
      u.Busy = false;
      u.Error = release.error().Text();
    });
    return fail("offline", release.error().Text());
  }
  if (!Newer(*release)) {
    setUpdateInfo([this](UpdateStatus& u) {
      // Resets the whole status, progress and readiness included, and drops the rollback message
      // so that a later check does not bring it back.
      u = UpdateStatus{};
      rolledBack_.clear();
    });
    return quietOk("up_to_date");
  }
  setUpdateInfo([&](UpdateStatus& u) {
    u.Busy = false;
    u.Available = true;
    u.LatestVersion = (*release)->version;
    u.Error = rolledBack_;  // the page keeps saying why the last try was undone
  });
  return quietOk("update_available");
}

PageResult App::InstallUpdate() { return installUpdate(updateLife_.first); }

PageResult App::installUpdate(const Context& ctx) {
  if (!shell()) return fail("offline", "app not ready");
  if (IsDevelopmentBuild(Version())) return fail("save_failed", "dev build cannot self-update");
  // Checks afresh, so an offer that has gone since the page last looked ends at the test of
  // Available below instead of being installed.
  if (PageResult checked = checkForUpdates(ctx); !checked.OK) return checked;
  const UpdateStatus offered = snapshotUpdate();
  if (!offered.Available) return fail("save_failed", "no update available");

  logger_.Printf("install update: {} -> {}", Version(), offered.LatestVersion);
  setUpdateInfo([this](UpdateStatus& u) {
    u.Busy = true;
    u.Error.clear();
    // Forgotten together with the visible error; otherwise the next check that finds a release
    // would show the old rollback message again.
    rolledBack_.clear();
    u.Progress = 0;
    u.Ready = false;
  });
  changed();
  const auto [limited, cancel] = WithTimeout(ctx, clock_, kInstallLimit);
  const Status installed = updater_->DownloadAndInstall(limited);
  cancel();
  if (!installed) {
    logger_.Printf("install update: {}", installed.error().Text());
    setUpdateInfo([&](UpdateStatus& u) {
      u.Busy = false;
      u.Error = installed.error().Text();
    });
    return fail("save_failed", installed.error().Text());
  }
  setUpdateInfo([](UpdateStatus& u) {
    u.Ready = true;
    u.Busy = false;
    u.Progress = 100;
    u.Error.clear();
  });
  return ok();
}

PageResult App::RestartAfterUpdate() { return restartAfterUpdate(false); }

PageResult App::restartAfterUpdate(bool quiet) {
  // Held until the method returns, so detach waits for the restart to be handed over and the
  // shell's hooks stay usable for quit().
  const auto s = shell();
  if (!s) return fail("offline", "app not ready");
  const UpdateStatus now = snapshotUpdate();
  if (!now.Ready || !updater_) return fail("save_failed", "update not ready");

  std::vector<std::string> args = args_;
  // A program started hidden or headless already opens no window, so the flag is added only when
  // neither is present. It goes into a copy; args_ stays as given.
  if (quiet && std::find(args.begin(), args.end(), "--hidden") == args.end() &&
      std::find(args.begin(), args.end(), "--headless") == args.end()) {
    args.emplace_back("--hidden");
  }
  std::optional<std::filesystem::path> lockDirectory;
  // The directory is passed on only when this process holds the agent lock; otherwise the request
  // carries none.
  if (supervisor_->holdsLock()) {
    if (const auto dir = config::Dir()) lockDirectory = *dir;
  }
  // No close request may hide the window instead, and no state event leaves, while the program ends.
  supervisor_->setQuitting();
  const Status restarting = RestartIntoUpdate(RestartRequest{
      .staged = updater_->Staged(),
      .args = std::move(args),
      .newVersion = now.LatestVersion,
      .lockDirectory = std::move(lockDirectory),
      .executable = executable_,
  });
  if (!restarting) {
    // The program lives on after a failed restart, so quitting is undone; otherwise broadcast()
    // would go on dropping every state event.
    supervisor_->clearQuitting();
    logger_.Printf("restart after update: {}", restarting.error().Text());
    setUpdateInfo([&](UpdateStatus& u) { u.Error = restarting.error().Text(); });
    return fail("save_failed", restarting.error().Text());
  }
  // Built directly rather than through ok(), whose broadcast would be dropped while quitting. The
  // state is taken before quit() asks the event loop to end.
  PageResult result{.OK = true, .State = state()};
  quit();
  return result;
}

}  // namespace orbika::desktop
