/*
 * Keeps a JSON array of job ids and times on disk and answers from it whether a job was noted.
 * Contains, Remember and Forget all start from Load, which leaves out expired entries; the two
 * that change the list hand it whole to Save. No list is held between calls.
 */
#include "agent/unacked_jobs.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "platform/files.h"

namespace orbika::agent {
namespace {

struct Entry {
  std::int64_t id = 0;
  WallTime at{};
};

// The entries still kept, oldest first. A missing or damaged file holds none: at worst a job prints
// twice, as it would have without the record.
std::vector<Entry> Load(const std::filesystem::path& file, WallTime now) {
  std::vector<Entry> entries;
  auto bytes = platform::ReadFile(file);
  if (!bytes) return entries;
  auto parsed = json::Parse(*bytes);
  if (!parsed || !parsed->is_array()) return entries;
  for (const auto& item : *parsed) {
    Entry e;
    std::string at;
    // An item whose fields cannot be read is skipped alone; the others stay.
    if (!json::ReadFields(item, {json::Bind("id", e.id), json::Bind("at", at)})) continue;
    auto stamp = ParseRFC3339(at);
    // An entry exactly 24 hours old is dropped; a time in the future gives a negative age and
    // stays.
    if (!stamp || now - *stamp >= kUnackedJobsKept) continue;
    e.at = *stamp;
    entries.push_back(e);
  }
  return entries;
}

Status Save(const std::filesystem::path& file, const std::vector<Entry>& entries) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  json::Json list = json::Json::array();
  for (const Entry& e : entries) list.push_back({{"id", e.id}, {"at", FormatRFC3339UTC(e.at)}});
  return platform::WriteFileAtomic(file, json::Dump(list));
}

}  // namespace

bool UnackedJobs::Contains(std::int64_t jobID) const {
  const auto entries = Load(file_, clock_.Now());
  return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.id == jobID; });
}

Status UnackedJobs::Remember(std::int64_t jobID) {
  auto entries = Load(file_, clock_.Now());
  // Taking out an earlier entry first keeps one per id and puts the renewed one last, so the order
  // by age holds.
  std::erase_if(entries, [&](const Entry& e) { return e.id == jobID; });
  entries.push_back({jobID, clock_.Now()});
  // With 1001 entries the range covers just the first, the oldest.
  if (entries.size() > kMaxUnackedJobs) entries.erase(entries.begin(), entries.end() - kMaxUnackedJobs);
  return Save(file_, entries);
}

Status UnackedJobs::Forget(std::int64_t jobID) {
  auto entries = Load(file_, clock_.Now());
  // Without a match the file is not written.
  if (std::erase_if(entries, [&](const Entry& e) { return e.id == jobID; }) == 0) return Ok();
  return Save(file_, entries);
}

}  // namespace orbika::agent
