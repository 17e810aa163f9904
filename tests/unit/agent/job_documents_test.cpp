/*
 * Checks that the store of printed documents stays within its two bounds, a number of jobs and a
 * total of bytes, by dropping the oldest first. Documents go in through Keep, and the tests then
 * read back which ids are left and whether their contents are the latest ones. Sizes counted in
 * quarters of the byte bound put a case exactly on the edge or one byte past it.
 */
#include "agent/job_documents.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::agent {
namespace {

constexpr std::size_t kQuarter = JobDocuments::kMaxBytes / 4;

// Ids come back ascending, whatever order they were kept in, so a case lists its survivors by
// number.
std::vector<std::int64_t> Kept(const JobDocuments& docs, std::int64_t upTo) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= upTo; ++id) {
    if (docs.Contains(id)) ids.push_back(id);
  }
  return ids;
}

TEST(JobDocumentsTest, KeepsTheTwentyNewest) {
  JobDocuments docs;
  // Of the 25 ids, 1 to 5 fall out and 6 is the oldest left; even ids get 58 and odd ones 80, so a
  // mixed-up record would show.
  for (std::int64_t id = 1; id <= 25; ++id) docs.Keep(id, id % 2 == 0 ? 58 : 80, "doc " + std::to_string(id));
  EXPECT_EQ(Kept(docs, 25).size(), JobDocuments::kMaxJobs);
  EXPECT_FALSE(docs.Contains(5));
  EXPECT_FALSE(docs.Find(5));
  const auto found = docs.Find(6);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 6);
  EXPECT_EQ(found->paperWidth, 58);
  EXPECT_EQ(found->raw, "doc 6");
  EXPECT_EQ(docs.Find(25)->paperWidth, 80);
}

TEST(JobDocumentsTest, KeepsTwoMebibytesInAllDroppingTheOldestFirst) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::int64_t, std::size_t>> keep;  // id, document size
    std::vector<std::int64_t> kept;
  } cases[] = {
      {"exactly the bound", {{1, kQuarter}, {2, kQuarter}, {3, kQuarter}, {4, kQuarter}}, {1, 2, 3, 4}},
      {"one byte over drops the oldest", {{1, kQuarter}, {2, kQuarter}, {3, kQuarter}, {4, kQuarter + 1}}, {2, 3, 4}},
      {"a big one drops as many as it needs", {{1, 10}, {2, 10}, {3, kQuarter}, {4, 3 * kQuarter + 1}}, {4}},
      {"one over the bound is not kept", {{1, 10}, {2, JobDocuments::kMaxBytes + 1}}, {1}},
      {"the whole bound alone is kept", {{1, 10}, {2, JobDocuments::kMaxBytes}}, {2}},
      // A job printed again replaces its old document, which no longer counts towards the bound.
      {"printed again", {{1, kQuarter}, {2, kQuarter}, {1, 2 * kQuarter}, {3, kQuarter}}, {1, 2, 3}},
      {"printed again too big", {{1, 10}, {2, 10}, {1, JobDocuments::kMaxBytes + 1}}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JobDocuments docs;
    for (const auto& [id, size] : c.keep) docs.Keep(id, 80, std::string(size, static_cast<char>('a' + id)));
    EXPECT_EQ(Kept(docs, 4), c.kept);
    // The newest document of each kept job.
    for (const auto id : c.kept) {
      // The last match wins: for job 1 printed again this is half the bound, not its first
      // quarter.
      std::size_t size = 0;
      for (const auto& [keptID, keptSize] : c.keep) {
        if (keptID == id) size = keptSize;
      }
      EXPECT_EQ(docs.Find(id)->raw.size(), size) << id;
    }
  }
}

}  // namespace
}  // namespace orbika::agent
