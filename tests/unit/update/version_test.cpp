/*
 * Pins down how version strings are ordered and when an offered version replaces the running one:
 * one test compares neighbours, equal spellings and malformed text, the other feeds IsNewer pairs
 * it may be unable to rank.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace orbika::update {
namespace {

TEST(VersionTest, FollowsSemanticVersionPrecedence) {
  // Each is older than the next (semver.org's own list among them).
  const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "1.0.1",        "1.2",           "1.2.30",
                           "v1.10.0",    "2.0.0"};
  // Neighbours alone are compared, in both directions, so a new entry must stand at its exact
  // place in the order.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_EQ(CompareVersions(ordered[i], ordered[i + 1]), -1) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_EQ(CompareVersions(ordered[i + 1], ordered[i]), 1) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(CompareVersions("V1.2.3+build.5", "1.2.3"), 0);
  EXPECT_EQ(CompareVersions("1.2", "1.2.0"), 0);
  for (const char* bad : {"", "v", "1..2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+",
                          "x1.2.3", " 1.2.3"}) {
    EXPECT_FALSE(CompareVersions(bad, "1.0.0")) << bad;
  }
}

TEST(VersionTest, IsNewerDecidesWhatCannotBeJudged) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // However high the offer, 9.9.9 does not count as newer than my-build, which has no place in the
  // order; equal versions such as v1.2.30 and 1.2.30 give false too.
  const Case cases[] = {
      {"1.3.0", "1.2.30", true}, {"v1.2.30", "1.2.30", false}, {"1.2.30", "v1.2.31", false}, {"0.0.1", "", true},
      {"garbage", "", true},     {"garbage", "1.0.0", false},  {"9.9.9", "my-build", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNewer(c.offered, c.running), c.newer) << c.offered << " vs " << c.running;
}

}  // namespace
}  // namespace orbika::update
