/*
 * Looks up an embedded file by name, expecting its exact bytes, and no value for an unknown name.
 */
#include "base/resources.h"

#include <gtest/gtest.h>

#include <string>

namespace orbika::testdata {
// Declared by hand, so it has to match the definition that gets linked in.
std::span<const orbika::Resource> Files();
}

namespace orbika {
namespace {

TEST(ResourcesTest, EmbeddedFileIsFoundByNameWithItsExactBytes) {
  auto data = FindResource(testdata::Files(), "hello.txt");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(data->begin(), data->end()), "hello, embedded\n");
  EXPECT_FALSE(FindResource(testdata::Files(), "missing.txt").has_value());
}

}  // namespace
}  // namespace orbika
