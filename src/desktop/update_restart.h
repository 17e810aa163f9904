#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The restart into a new version that the updater has staged beside the program: the executable is
// swapped in one step, the previous one stays beside it as a backup, and the backup copy of the
// program (which stays valid whatever the new one does) sees the restart through. The new version
// must prove itself by answering a later launch and, on a paired computer, holding the agent lock;
// otherwise the previous version is put back and started again, and shows why.
namespace orbika::desktop {

// The program's name for its second-launch guard, which the restart asks the new version through.
inline constexpr std::string_view kInstanceName = "orbika-agent";

// The argument that makes the program the one finishing an update; the entry point looks for it
// before anything else.
inline constexpr std::string_view kFinishUpdateFlag = "--finish-update";

// The argument of a later launch that only asks the running copy who it is; its answer is a
// ProbeReply, and nothing is shown.
inline constexpr std::string_view kUpdateProbe = "--update-probe";

// How long the new version has to prove itself.
inline constexpr std::chrono::milliseconds kProofLimit = std::chrono::seconds(30);
// The environment variable that shortens it, in milliseconds, for tests.
inline constexpr const char* kProofLimitVariable = "ORBIKA_UPDATE_PROOF_MS";

struct RestartRequest {
  std::filesystem::path staged;   // the verified new program, in the executable's directory
  std::vector<std::string> args;  // the command line to start it with, without the program
  std::string newVersion;         // for the log and the message of a failure
  // The configuration directory when this process holds the agent lock (the computer is paired):
  // the new version must then hold it too.
  std::optional<std::filesystem::path> lockDirectory;
  std::filesystem::path executable;  // the program to replace; empty: this program's own file
  std::int64_t agent = 0;            // the process to end before the new one starts; 0: this one
};

// Swaps the staged program in and starts the backup copy to finish the restart once `agent` has
// ended; returns then, and the caller quits as usual (releasing the second-launch guard and the
// agent lock). Refused in a development build. On failure nothing has changed.
Status RestartIntoUpdate(const RestartRequest& request);

bool IsFinishUpdateLaunch(std::span<const std::string_view> args);

// The program finishing an update, as RestartIntoUpdate starts it. Waits for the agent to end,
// starts the new version, and within the proof limit either removes the backup, or ends the new
// version with whatever it started, puts the backup back, records the failure
// (RecordUpdateFailure) and starts the previous version. Returns the exit code.
int FinishUpdate(std::span<const std::string_view> args);

// Whether a later launch's arguments are the probe.
bool IsProbe(std::span<const std::string> args);

// Who answered the probe.
struct ProbeAnswer {
  std::string version;
  std::int64_t process = 0;
};

// The running copy's answer to the probe: its version and process id.
std::string ProbeReply();
// That answer read back; none for any other reply.
std::optional<ProbeAnswer> ReadProbeReply(std::string_view reply);

}  // namespace orbika::desktop
