#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ChildProcess;
using orbika::testing::HelperPath;

TEST(ProcessTest, ExecutablePathIsThisProgram) {
  const fs::path self = ExecutablePath();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "platform_tests");
}

TEST(ProcessTest, ExecutablePathResolvesSymbolicLinks) {
  orbika::testing::TempDir dir;
  const fs::path link = dir.path() / "a link to the helper";
  fs::create_symlink(HelperPath(), link);
  auto child = ChildProcess::Start({link.string(), "exe"});
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->ReadLine(), fs::canonical(HelperPath()).string());
  EXPECT_EQ(child->Wait(), 0);
}

class TerminationTest : public ::testing::TestWithParam<int> {};

TEST_P(TerminationTest, SignalEndsTheWaitInsteadOfTheProcess) {
  auto child = ChildProcess::Start({HelperPath(), "wait-signal"});
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->ReadLine(), "ready");
  child->Signal(GetParam());
  EXPECT_EQ(child->ReadLine(), std::to_string(GetParam()));
  EXPECT_EQ(child->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminationTest, ::testing::Values(SIGTERM, SIGINT));

TEST(ProcessTest, RequestTerminationFromAnotherThreadEndsTheWait) {
  auto child = ChildProcess::Start({HelperPath(), "quit-self"});
  ASSERT_NE(child, nullptr);
  ASSERT_EQ(child->ReadLine(), "ready");
  EXPECT_EQ(child->ReadLine(), std::to_string(SIGTERM));
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
}  // namespace orbika::platform
