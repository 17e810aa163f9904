// What every store of the device token does, one body for each implementation (a later Windows build
// runs it under Wine). ctest runs these cases twice on Linux: without a session bus, where the token
// goes to its owner-only file, and inside a private keyring session (tests/support/with-keyring.sh).
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/path.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;

const std::string kTokenA = "orb_" + std::string(40, 'A');
const std::string kTokenB = "orb_" + std::string(40, 'B');

// The computer's token store; a fake would join the type list below with the same functions.
struct SystemSecretStore {
  static Status Save(const fs::path& dir, std::string_view token) { return ProtectedSave(dir, token); }
  static Result<std::string> Load(const fs::path& dir) { return ProtectedLoad(dir, Logger()); }
  static Status Delete(const fs::path& dir) { return ProtectedDelete(dir); }
  // Whether the store can tell that it holds no token. Linux cannot without the session's keyring,
  // which may hold one.
  static bool KnowsWhenEmpty() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }
};

template <class Store>
class SecretStoreContract : public ::testing::Test {
 protected:
  // The configuration directory, as a user's would be.
  fs::path dir(std::string_view user = "user") const {
    const fs::path dir = temp_.path() / PathFromText(user) / "OrbikaAgent";
    fs::create_directories(dir);
    return dir;
  }

  static void ExpectLoads(const fs::path& dir, const std::string& token) {
    const auto loaded = Store::Load(dir);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, token);
  }

  // Nothing stored: a store that can tell says so; none hands out a token.
  static void ExpectNone(const fs::path& dir) {
    const auto loaded = Store::Load(dir);
    ASSERT_FALSE(loaded) << "loaded " << *loaded;
    if (Store::KnowsWhenEmpty()) {
      EXPECT_TRUE(loaded.error().Is(ErrNoSecretStored())) << loaded.error().Text();
    }
  }

  orbika::testing::TempDir temp_;
};

TYPED_TEST_SUITE_P(SecretStoreContract);

TYPED_TEST_P(SecretStoreContract, SavedTokenComesBackUntilTheNextSave) {
  using Store = TypeParam;
  const fs::path dir = this->dir();
  this->ExpectNone(dir);
  ASSERT_TRUE(Store::Save(dir, kTokenA));
  this->ExpectLoads(dir, kTokenA);
  ASSERT_TRUE(Store::Save(dir, kTokenB));
  this->ExpectLoads(dir, kTokenB);
  ASSERT_TRUE(Store::Delete(dir));
}

TYPED_TEST_P(SecretStoreContract, DeleteForgetsTheToken) {
  using Store = TypeParam;
  const fs::path dir = this->dir();
  ASSERT_TRUE(Store::Save(dir, kTokenA));
  const auto deleted = Store::Delete(dir);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  this->ExpectNone(dir);
  if (Store::KnowsWhenEmpty()) {
    EXPECT_TRUE(Store::Delete(dir));  // nothing left to delete is no error
  }
}

TYPED_TEST_P(SecretStoreContract, EachConfigurationDirectoryHasItsOwnToken) {
  using Store = TypeParam;
  const fs::path first = this->dir("first");
  const fs::path second = this->dir("second");
  ASSERT_TRUE(Store::Save(first, kTokenA));
  this->ExpectNone(second);
  ASSERT_TRUE(Store::Save(second, kTokenB));
  this->ExpectLoads(first, kTokenA);
  ASSERT_TRUE(Store::Delete(second));
  this->ExpectLoads(first, kTokenA);
  ASSERT_TRUE(Store::Delete(first));
}

TYPED_TEST_P(SecretStoreContract, DirectoriesNamedInAnyScript) {
  using Store = TypeParam;
  for (const char* user : {"Пользователь", "მომხმარებელი"}) {
    const fs::path dir = this->dir(user);
    const auto saved = Store::Save(dir, kTokenA);
    ASSERT_TRUE(saved) << saved.error().Text();
    this->ExpectLoads(dir, kTokenA);
    ASSERT_TRUE(Store::Delete(dir));
    this->ExpectNone(dir);
  }
}

REGISTER_TYPED_TEST_SUITE_P(SecretStoreContract, SavedTokenComesBackUntilTheNextSave, DeleteForgetsTheToken,
                            EachConfigurationDirectoryHasItsOwnToken, DirectoriesNamedInAnyScript);
INSTANTIATE_TYPED_TEST_SUITE_P(System, SecretStoreContract, SystemSecretStore);

}  // namespace
}  // namespace orbika::platform
