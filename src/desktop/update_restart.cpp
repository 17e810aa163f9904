#include "desktop/update_restart.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/version.h"
#include "config/dirs.h"
#include "desktop/update_failure.h"
#include "platform/agent_lock.h"
#include "platform/detached_process.h"
#include "platform/executable_swap.h"
#include "platform/instance_guard.h"
#include "platform/log_file.h"
#include "platform/process.h"

namespace orbika::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent ends within its shutdown bound of a few seconds; one that is still there long after
// keeps running the previous version, which then stays.
constexpr auto kAgentEndLimit = 30s;
constexpr auto kProbePause = 100ms;
// The lock is looked at less often: the look takes it for an instant, which the new agent's own
// attempt at that instant would find taken.
constexpr auto kLockPause = 250ms;

// What the program finishing an update is told, as its command line after kFinishUpdateFlag.
struct Finish {
  std::int64_t agent = 0;
  fs::path executable;
  fs::path backup;
  std::string newVersion;
  std::optional<fs::path> lockDirectory;
  std::vector<std::string> args;  // after "--": the new version's command line
};

std::vector<std::string> FinishArgs(const Finish& finish) {
  std::vector<std::string> out = {std::string(kFinishUpdateFlag),
                                  "--agent",
                                  std::to_string(finish.agent),
                                  "--executable",
                                  PathText(finish.executable),
                                  "--backup",
                                  PathText(finish.backup),
                                  "--new-version",
                                  finish.newVersion};
  if (finish.lockDirectory) {
    out.push_back("--lock-dir");
    out.push_back(PathText(*finish.lockDirectory));
  }
  out.push_back("--");
  out.insert(out.end(), finish.args.begin(), finish.args.end());
  return out;
}

std::optional<Finish> ReadFinishArgs(std::span<const std::string_view> args) {
  if (!IsFinishUpdateLaunch(args)) return std::nullopt;
  Finish finish;
  std::size_t i = 1;
  for (; i + 1 < args.size() && args[i] != "--"; i += 2) {
    const std::string_view name = args[i];
    const std::string_view value = args[i + 1];
    if (name == "--agent") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), finish.agent);
      if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    } else if (name == "--executable") {
      finish.executable = PathFromText(value);
    } else if (name == "--backup") {
      finish.backup = PathFromText(value);
    } else if (name == "--new-version") {
      finish.newVersion = value;
    } else if (name == "--lock-dir") {
      finish.lockDirectory = PathFromText(value);
    } else {
      return std::nullopt;
    }
  }
  if (i >= args.size() || args[i] != "--" || finish.agent <= 0 || finish.executable.empty() || finish.backup.empty()) {
    return std::nullopt;
  }
  // The internal flags never reach the new version, whatever the agent was handed.
  for (++i; i < args.size(); ++i) {
    if (args[i] != kFinishUpdateFlag && args[i] != kUpdateProbe) finish.args.emplace_back(args[i]);
  }
  return finish;
}

std::chrono::milliseconds ProofLimit() {
  const char* text = std::getenv(kProofLimitVariable);
  const std::string_view value = text == nullptr ? "" : text;
  long long ms = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (ec != std::errc{} || end != value.data() + value.size() || ms <= 0) return kProofLimit;
  return std::chrono::milliseconds(ms);
}

// Ok once the new version, process `id`, answers a later launch and, when asked, holds the agent
// lock, within `limit`; why not otherwise.
Status AwaitProof(std::chrono::milliseconds limit, std::int64_t id, const std::optional<fs::path>& lockDirectory) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  const std::vector<std::string> probe = {std::string(kUpdateProbe)};
  bool answered = false;
  for (;;) {
    if (!platform::detached::IsRunning(id)) return Error::New("it ended");
    if (!answered) {
      const auto reply = platform::instance::Ask(ctx, kInstanceName, probe);
      const auto answer = reply ? ReadProbeReply(*reply) : std::nullopt;
      answered = answer && answer->process == id;
    }
    if (answered && (!lockDirectory || platform::lock::IsHeld(*lockDirectory))) return Ok();
    if (ctx.WaitFor(answered ? kLockPause : kProbePause)) {
      return Error::New(fmt::format("it did not {} within {} s", answered ? "take the agent lock" : "answer",
                                    static_cast<double>(limit.count()) / 1000));
    }
  }
}

// The new version failed: it goes with whatever it started, and the previous one is put back and
// says why at its next start. It starts again unless it never ended.
int RollBack(const Finish& finish, std::optional<std::int64_t> started, const std::string& why, bool startPrevious,
             const Logger& logger) {
  if (started) platform::detached::Kill(*started);
  const std::string message =
      fmt::format("Version {} could not start ({}); version {} was put back.", finish.newVersion, why, Version());
  logger.Printf("update: {}", message);
  // Should the name not take the previous version back, it still starts from the backup.
  fs::path previous = finish.executable;
  if (auto back = platform::swap::PutBack(finish.executable, finish.backup); !back) {
    logger.Printf("update: {}", back.error().Text());
    previous = finish.backup;
  }
  if (const auto dir = config::Dir()) {
    if (auto recorded = RecordUpdateFailure(*dir, message); !recorded) {
      logger.Printf("update: {}", recorded.error().Text());
    }
  }
  if (!startPrevious) return 1;
  if (auto again = platform::detached::Start(previous, finish.args); !again) {
    logger.Printf("update: {}", again.error().Text());
  }
  return 1;
}

}  // namespace

Status RestartIntoUpdate(const RestartRequest& request) {
  if (IsDevelopmentBuild(Version())) return Error::New("a development build does not update itself");
  Finish finish{.agent = request.agent != 0 ? request.agent : platform::CurrentProcessId(),
                .executable = request.executable.empty() ? platform::ExecutablePath() : request.executable,
                .newVersion = request.newVersion,
                .lockDirectory = request.lockDirectory,
                .args = request.args};
  if (finish.executable.empty()) return Error::New("restart: this program's file is unknown");
  finish.backup = platform::swap::BackupPathOf(finish.executable);
  if (auto swapped = platform::swap::SwapIn(finish.executable, request.staged, finish.backup); !swapped) {
    return Error::Wrap("restart", swapped.error());
  }
  // From the backup: the previous version, which stays whole whatever the new one turns out to be.
  if (auto started = platform::detached::Start(finish.backup, FinishArgs(finish)); !started) {
    (void)platform::swap::PutBack(finish.executable, finish.backup);
    return Error::Wrap("restart", started.error());
  }
  return Ok();
}

bool IsFinishUpdateLaunch(std::span<const std::string_view> args) {
  return !args.empty() && args.front() == kFinishUpdateFlag;
}

int FinishUpdate(std::span<const std::string_view> args) {
  const Logger logger = platform::OpenLog(config::LogPath());
  const auto finish = ReadFinishArgs(args);
  if (!finish) {
    logger.Print("update: the restart was started with arguments it cannot read");
    return 2;
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kAgentEndLimit);
    if (!platform::detached::WaitForExit(ctx, finish->agent)) {
      // It still runs the previous version: that one stays, under its own name again.
      return RollBack(*finish, std::nullopt, "the running version did not end", false, logger);
    }
  }
  logger.Printf("update: starting version {}", finish->newVersion);
  auto started = platform::detached::Start(finish->executable, finish->args);
  if (!started) return RollBack(*finish, std::nullopt, started.error().Text(), true, logger);

  if (auto proven = AwaitProof(ProofLimit(), *started, finish->lockDirectory); !proven) {
    return RollBack(*finish, *started, proven.error().Text(), true, logger);
  }
  if (auto dropped = platform::swap::DropBackup(finish->backup); !dropped) {
    logger.Printf("update: {}", dropped.error().Text());
  }
  logger.Printf("update: version {} runs", finish->newVersion);
  return 0;
}

bool IsProbe(std::span<const std::string> args) { return args.size() == 1 && args.front() == kUpdateProbe; }

std::string ProbeReply() {
  return json::Dump(json::Json{{"version", std::string(Version())}, {"process", platform::CurrentProcessId()}});
}

std::optional<ProbeAnswer> ReadProbeReply(std::string_view reply) {
  const auto parsed = json::Parse(reply);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto version = parsed->find("version");
  const auto process = parsed->find("process");
  if (version == parsed->end() || !version->is_string() || process == parsed->end() || !process->is_number_integer()) {
    return std::nullopt;
  }
  return ProbeAnswer{.version = version->get<std::string>(), .process = process->get<std::int64_t>()};
}

}  // namespace orbika::desktop
