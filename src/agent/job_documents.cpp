/*
 * Holds raw print documents in a queue whose byte total is tracked beside it: bytes_ must equal
 * the sum of the raw sizes in entries_, so each insertion or removal changes both.
 */
#include "agent/job_documents.h"

#include <algorithm>
#include <utility>

namespace orbika::agent {

void JobDocuments::Keep(std::int64_t id, int paperWidth, std::string raw) {
  if (const auto old = std::ranges::find(entries_, id, &Entry::id); old != entries_.end()) {
    bytes_ -= old->raw.size();
    entries_.erase(old);
  }
  if (raw.size() > kMaxBytes) return;
  // The document alone fits kMaxBytes by now, so emptying the queue is enough to end this loop.
  while (!entries_.empty() && (entries_.size() >= kMaxJobs || bytes_ + raw.size() > kMaxBytes)) {
    bytes_ -= entries_.front().raw.size();
    entries_.pop_front();
  }
  // Counted before the move below empties raw.
  bytes_ += raw.size();
  entries_.push_back({.id = id, .paperWidth = paperWidth, .raw = std::move(raw)});
}

std::optional<JobDocuments::Entry> JobDocuments::Find(std::int64_t id) const {
  const auto found = std::ranges::find(entries_, id, &Entry::id);
  if (found == entries_.end()) return std::nullopt;
  return *found;
}

bool JobDocuments::Contains(std::int64_t id) const {
  return std::ranges::find(entries_, id, &Entry::id) != entries_.end();
}

}  // namespace orbika::agent
