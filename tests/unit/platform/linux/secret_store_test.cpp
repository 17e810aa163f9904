// The keyring connection the process keeps, inside a private keyring session
// (tests/support/with-keyring.sh); skipped elsewhere.
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "orb_" + std::string(40, 'K');

// A lookup after the keyring daemon or the bus changed under the kept connection still finds the
// token; while the named bus is gone, a lookup fails rather than answering from the old one.
TEST(KeyringConnection, ReadsAgainAfterTheKeyringChanges) {
  if (std::getenv("ORBIKA_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs tests/support/with-keyring.sh";
  const std::string bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  orbika::testing::TempDir temp;
  const fs::path dir = temp.path() / "OrbikaAgent";
  fs::create_directories(dir);
  ASSERT_TRUE(ProtectedSave(dir, kToken));

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"daemon restarted", [] { ASSERT_EQ(std::system(ORBIKA_RESTART_KEYRING), 0); }},
      {"bus address changed and back",
       [&] {
         orbika::testing::EnvGuard env;
         env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp.path() / "no-bus").string());
         const auto loaded = ProtectedLoad(dir, Logger());
         ASSERT_FALSE(loaded) << "loaded " << *loaded;
         EXPECT_FALSE(loaded.error().Is(ErrNoSecretStored())) << loaded.error().Text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = ProtectedLoad(dir, Logger());
    ASSERT_TRUE(before) << before.error().Text();
    c.change();
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), bus);
    const auto after = ProtectedLoad(dir, Logger());
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(*after, kToken);
  }
  ASSERT_TRUE(ProtectedDelete(dir));
}

}  // namespace
}  // namespace orbika::platform
