#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace orbika::agent {

// The file in the local program directory.
inline constexpr std::string_view kUnackedJobsFile = "unacked_jobs.json";

// Jobs this computer printed whose acknowledgement never reached the service. When the service hands
// such a job out again, it is acknowledged without printing: a second kitchen ticket is a dish cooked
// twice. Kept on disk so that a restart does not forget them; at most kMaxUnackedJobs of the last
// kUnackedJobsKept. Every call reads the file afresh.
inline constexpr std::size_t kMaxUnackedJobs = 1000;
inline constexpr std::chrono::hours kUnackedJobsKept{24};

class UnackedJobs {
 public:
  UnackedJobs(std::filesystem::path file, const Clock& clock) : file_(std::move(file)), clock_(clock) {}

  // Whether `jobID` was printed and its acknowledgement lost, within the kept time.
  bool Contains(std::int64_t jobID) const;
  // Notes a printed job whose acknowledgement failed.
  Status Remember(std::int64_t jobID);
  // The service took the acknowledgement at last.
  Status Forget(std::int64_t jobID);

 private:
  std::filesystem::path file_;
  const Clock& clock_;
};

}  // namespace orbika::agent
