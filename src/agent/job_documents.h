#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace orbika::agent {

// The raw documents of the latest print jobs, kept in memory so that the page can show what each one
// printed: at most kMaxJobs documents of kMaxBytes in all, the oldest dropped first. Not thread-safe.
class JobDocuments {
 public:
  static constexpr std::size_t kMaxJobs = 20;
  static constexpr std::size_t kMaxBytes = std::size_t{2} << 20;

  struct Entry {
    std::int64_t id = 0;
    int paperWidth = 80;  // millimetres, as the job printed
    std::string raw;
  };

  // Keeps the document of job `id`, in place of one kept for it before; a document larger than
  // kMaxBytes is not kept, and the one kept before goes all the same, since it no longer is what
  // printed last.
  void Keep(std::int64_t id, int paperWidth, std::string raw);

  std::optional<Entry> Find(std::int64_t id) const;
  bool Contains(std::int64_t id) const;

 private:
  std::deque<Entry> entries_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace orbika::agent
