// What every autostart registration does, one body for each implementation (a later Windows build
// runs it under Wine). The XDG desktop entry's own cases are in linux/autostart_test.cpp.
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

#include "base/path.h"
#include "child_process.h"
#include "platform/agent_lock.h"
#include "temp_home.h"

namespace orbika::platform::service {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ChildProcess;
using orbika::testing::HelperPath;

// The computer's autostart; a fake would join the type list below with the same three functions.
struct SystemAutostart {
  static ::orbika::Status Enable(const fs::path& program, const fs::path& localDir) {
    return EnableApp(program, localDir);
  }
  static ::orbika::Status Disable() { return DisableApp(); }
  static std::string_view State(const fs::path& configDir) { return AutostartState(configDir); }
};

template <class Autostart>
class AutostartContract : public ::testing::Test {
 protected:
  // On Windows the registration is the user's, outside the test home: later suites expect none.
  ~AutostartContract() override { (void)Autostart::Disable(); }

  fs::path configDir() const { return home_.configBase() / "OrbikaAgent"; }
  fs::path localDir() const { return home_.stateBase() / "OrbikaAgent"; }
  fs::path program() const { return home_.path() / "bin" / "orbika-agent"; }

  orbika::testing::TempHome home_;
};

TYPED_TEST_SUITE_P(AutostartContract);

TYPED_TEST_P(AutostartContract, StatusFollowsTheRegistrationAndTheAgentLock) {
  using Autostart = TypeParam;
  const fs::path configDir = this->configDir();
  EXPECT_EQ(Autostart::State(configDir), kNotInstalled);
  ASSERT_TRUE(Autostart::Enable(this->program(), this->localDir()));
  EXPECT_EQ(Autostart::State(configDir), kInstalledNotRunning);

  fs::create_directories(configDir);
  {
    auto held = lock::Acquire(configDir);
    ASSERT_TRUE(held.ok());
    EXPECT_EQ(Autostart::State(configDir), kRunning);  // held by this very process
  }
  EXPECT_EQ(Autostart::State(configDir), kInstalledNotRunning);
  {
    auto holder = ChildProcess::Start({HelperPath(), "lock", configDir.string()});
    ASSERT_NE(holder, nullptr);
    ASSERT_EQ(holder->ReadLine(), "locked");
    EXPECT_EQ(Autostart::State(configDir), kRunning);
  }
  EXPECT_EQ(Autostart::State(configDir), kInstalledNotRunning);

  ASSERT_TRUE(Autostart::Disable());
  EXPECT_EQ(Autostart::State(configDir), kNotInstalled);
}

TYPED_TEST_P(AutostartContract, OneRegistrationWhateverWasRegisteredBefore) {
  using Autostart = TypeParam;
  // The same program again, then another one.
  for (const fs::path& program : {this->program(), this->program(), this->home_.path() / "other" / "orbika-agent"}) {
    ASSERT_TRUE(Autostart::Enable(program, this->localDir()));
    EXPECT_EQ(Autostart::State(this->configDir()), kInstalledNotRunning);
  }
  // One removal takes it all away, and removing nothing is no error.
  for (int i = 0; i < 2; ++i) {
    const auto disabled = Autostart::Disable();
    EXPECT_TRUE(disabled) << disabled.error().Text();
    EXPECT_EQ(Autostart::State(this->configDir()), kNotInstalled);
  }
}

TYPED_TEST_P(AutostartContract, ProgramInAFolderNamedInAnyScript) {
  using Autostart = TypeParam;
  const fs::path program = this->home_.path() / PathFromText("Программы") / PathFromText("ნინო") / "orbika-agent";
  const auto enabled = Autostart::Enable(program, this->localDir());
  ASSERT_TRUE(enabled) << enabled.error().Text();
  EXPECT_EQ(Autostart::State(this->configDir()), kInstalledNotRunning);
}

REGISTER_TYPED_TEST_SUITE_P(AutostartContract, StatusFollowsTheRegistrationAndTheAgentLock,
                            OneRegistrationWhateverWasRegisteredBefore, ProgramInAFolderNamedInAnyScript);
INSTANTIATE_TYPED_TEST_SUITE_P(System, AutostartContract, SystemAutostart);

}  // namespace
}  // namespace orbika::platform::service
