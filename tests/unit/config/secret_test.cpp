#include "config/secret.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/dirs.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::config {
namespace {

namespace fs = std::filesystem;

constexpr auto kOwnerReadWrite = fs::perms::owner_read | fs::perms::owner_write;

std::string Token(std::size_t bodyLength, char fill = 'a') { return "orb_" + std::string(bodyLength, fill); }

const std::string kTokenA = "orb_" + std::string(16, 'A') + "0123456789abcdefghijklmnopqrstuvwxyz";
const std::string kTokenB = Token(40, 'B');
const std::string kTokenC = Token(120, '7');

void WriteBytes(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The regular files under `root`, to show where a token went and where it did not.
std::vector<fs::path> FilesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

bool AnyFileHolds(const fs::path& root, std::string_view needle) {
  for (const auto& file : FilesUnder(root)) {
    if (auto content = platform::ReadFile(file); content && content->find(needle) != std::string::npos) return true;
  }
  return false;
}

// No token is stored. Without a session bus that is all the agent can tell: the keyring, which may
// hold one, is out of reach, and that must never be taken for a missing pairing.
void ExpectNotFound(const Result<std::string>& loaded) {
  ASSERT_FALSE(loaded) << "loaded a token";
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    EXPECT_TRUE(loaded.error().Is(ErrSecureStoreUnavailable()));
    EXPECT_EQ(loaded.error().Text(), "no session bus to reach the keyring: secure store not available");
  } else {
    EXPECT_TRUE(loaded.error().Is(ErrTokenNotFound()));
    EXPECT_EQ(loaded.error().Text(), "device token not found");
  }
}

void ExpectLoads(const std::string& token) {
  const auto loaded = LoadToken();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, token);
}

void ExpectSaves(const std::string& token) {
  const auto saved = SaveToken(token);
  ASSERT_TRUE(saved) << saved.error().Text();
}

// Runs `body` with `base` as the configuration base, that is, in another home.
template <class Body>
void WithConfigBase(const fs::path& base, Body body) {
  testing::EnvGuard env;
  env.Set("XDG_CONFIG_HOME", base.string());
  body();
}

// Both homes save, load and delete; neither ever sees the other's token.
void ExpectHomesKeptApart(const fs::path& baseA, const fs::path& baseB) {
  WithConfigBase(baseA, [] { ExpectSaves(kTokenA); });
  WithConfigBase(baseB, [] {
    ExpectNotFound(LoadToken());
    ExpectSaves(kTokenB);
  });
  WithConfigBase(baseA, [] { ExpectLoads(kTokenA); });
  WithConfigBase(baseB, [] {
    ExpectLoads(kTokenB);
    (void)DeleteToken();
  });
  WithConfigBase(baseA, [] { ExpectLoads(kTokenA); });
  WithConfigBase(baseB, [] { ExpectNotFound(LoadToken()); });
}

TEST(TokenFormTest, OnlyThePrefixAndThirtyTwoToOneHundredTwentyASCIILettersOrDigits) {
  const struct {
    std::string token;
    bool valid;
  } cases[] = {
      {Token(32), true},
      {Token(120, 'Z'), true},
      {kTokenA, true},
      {Token(31), false},
      {Token(121), false},
      {"orb_" + std::string(20, 'a') + "-" + std::string(20, 'a'), false},
      {Token(40) + "\n", false},
      {" " + Token(40), false},
      {Token(40) + " ", false},
      {"orb_" + std::string(20, 'a') + "_" + std::string(20, 'a'), false},
      {Token(20) + std::string(1, '\0') + std::string(20, 'a'), false},
      {"orb_" + std::string(40, 'a').replace(0, 2, "\xC3\xA9"), false},  // é counts as no letter
      {"ORB_" + std::string(40, 'a'), false},
      {"xyz_" + std::string(40, 'a'), false},
      {"orb" + std::string(40, 'a'), false},
      {"orb_", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTokenForm(c.token), c.valid) << '"' << c.token << '"';
}

// These run with no session bus in both runs of the program, so the token goes to the owner-only
// file in the configuration directory.
class TokenStoreTest : public ::testing::Test {
 protected:
  TokenStoreTest() { env_.Unset("DBUS_SESSION_BUS_ADDRESS"); }

  fs::path ConfigDir() { return *Dir(); }
  fs::path ProtectedFile() { return ConfigDir() / "token.secret"; }
  fs::path PlainFile() { return ConfigDir() / "token"; }

  testing::TempHome home_;
  testing::EnvGuard env_;
};

TEST_F(TokenStoreTest, MalformedTokensAreRefusedAndNothingIsStored) {
  const std::string refused[] = {
      Token(31),
      Token(121),
      "orb_" + std::string(20, 'a') + "-" + std::string(20, 'a'),
      Token(40) + "\n",
  };
  for (const auto& token : refused) {
    const auto saved = SaveToken(token);
    ASSERT_FALSE(saved) << token;
    EXPECT_TRUE(saved.error().Is(ErrInvalidToken()));
    EXPECT_EQ(saved.error().Text(), "invalid token format");
  }
  ExpectNotFound(LoadToken());
  EXPECT_EQ(FilesUnder(home_.path()), std::vector<fs::path>{});
}

TEST_F(TokenStoreTest, SavedTokenIsKeptInAnOwnerOnlyFile) {
  // A looser file from elsewhere must not keep its permissions.
  fs::create_directories(ConfigDir());
  WriteBytes(ProtectedFile(), "old");
  fs::permissions(ProtectedFile(), fs::perms::all);

  ExpectSaves(kTokenA);
  ExpectLoads(kTokenA);
  EXPECT_EQ(fs::status(ProtectedFile()).permissions() & fs::perms::all, kOwnerReadWrite);
  EXPECT_EQ(fs::status(ConfigDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(FilesUnder(home_.path()), std::vector<fs::path>{ProtectedFile()});

  ExpectSaves(kTokenC);
  ExpectLoads(kTokenC);
}

TEST_F(TokenStoreTest, ATokenFileOthersCanReadIsMadeOwnerOnlyWhenReadAndLogged) {
  ExpectSaves(kTokenA);
  std::vector<std::string> lines;
  const Logger logger = Logger::ToSink([&lines](std::string_view line) { lines.emplace_back(line.substr(20)); });
  const fs::perms loose[] = {
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
      kOwnerReadWrite | fs::perms::group_write};
  for (const fs::perms perms : loose) {
    fs::permissions(ProtectedFile(), perms);
    const auto loaded = LoadToken(logger);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, kTokenA);
    EXPECT_EQ(fs::status(ProtectedFile()).permissions() & fs::perms::all, kOwnerReadWrite);
  }
  // Already owner-only: nothing to tell.
  ASSERT_TRUE(LoadToken(logger));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       ProtectedFile().string() + " was readable by others (mode 0644); made it owner-only (0600)\n",
                       ProtectedFile().string() + " was readable by others (mode 0620); made it owner-only (0600)\n",
                   }));
}

TEST_F(TokenStoreTest, PlainTokenFileIsReadTrimmedAndRemovedBySaving) {
  EXPECT_EQ(tokenFile(), PlainFile());
  for (const std::string& content : {kTokenA + "\n", "  " + kTokenA + "\r\n", "\t" + kTokenA}) {
    WriteBytes(PlainFile(), content);
    ExpectLoads(kTokenA);
  }
  ExpectSaves(kTokenB);
  EXPECT_FALSE(fs::exists(PlainFile()));
  ExpectLoads(kTokenB);
}

TEST_F(TokenStoreTest, PlainFileWithoutAValidTokenIsIgnored) {
  for (const std::string& content : {std::string(), Token(31) + "\n", kTokenA + "-x", "token " + kTokenA}) {
    WriteBytes(PlainFile(), content);
    ExpectNotFound(LoadToken());
  }
}

TEST_F(TokenStoreTest, ProtectedTokenComesBeforeThePlainFile) {
  ExpectSaves(kTokenA);
  WriteBytes(PlainFile(), kTokenB);
  ExpectLoads(kTokenA);
}

TEST_F(TokenStoreTest, EmptyOrDamagedProtectedDataFallsBackToThePlainFileElseNotFound) {
  fs::create_directories(ConfigDir());
  for (const std::string& damaged :
       {std::string(), std::string("\n"), Token(31), kTokenA + "\n", std::string("\x00\xFF\x10garbage", 10)}) {
    WriteBytes(ProtectedFile(), damaged);
    fs::remove(PlainFile());
    EXPECT_FALSE(LoadToken().ok());
    WriteBytes(PlainFile(), kTokenB + "\n");
    ExpectLoads(kTokenB);
  }
}

TEST_F(TokenStoreTest, DeleteRemovesBothFilesAndSaysWhenTheKeyringCouldNotBeAsked) {
  ExpectSaves(kTokenA);
  WriteBytes(PlainFile(), kTokenB);
  const Status deleted = DeleteToken();
  EXPECT_TRUE(deleted) << deleted.error().Text();
  ExpectNotFound(LoadToken());
  EXPECT_EQ(FilesUnder(home_.path()), std::vector<fs::path>{});

  // No file held a token, so it can only be in a keyring, and without a session bus none can be
  // asked: that must not pass for a deletion.
  const Status unknown = DeleteToken();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "secret service: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

TEST_F(TokenStoreTest, DeleteFailsWhenTheTokenFileCannotBeRemoved) {
  ExpectSaves(kTokenA);
  fs::remove(ProtectedFile());
  // A non-empty directory in the file's place cannot be removed as a file, even by root.
  fs::create_directories(ProtectedFile() / "x");
  const Status deleted = DeleteToken();
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().Text().find("token.secret"), std::string::npos) << deleted.error().Text();
}

TEST_F(TokenStoreTest, FailedSaveKeepsThePreviousTokenAndNeverNamesTheNewOne) {
  ExpectSaves(kTokenA);
  // A directory where the temporary file would go makes the write fail, even for root.
  fs::create_directory(ProtectedFile().string() + ".tmp");
  const auto saved = SaveToken(kTokenB);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text().find(kTokenB), std::string::npos) << saved.error().Text();
  ExpectLoads(kTokenA);
  EXPECT_FALSE(AnyFileHolds(home_.path(), kTokenB));
}

TEST_F(TokenStoreTest, TwoHomesNeverShareAToken) {
  testing::TempHome other;
  ExpectHomesKeptApart(home_.configBase(), other.configBase());
}

TEST_F(TokenStoreTest, WithoutAConfigurationDirectoryOnlyThePlainTemporaryFileIsRead) {
  env_.Unset("HOME");
  env_.Unset("XDG_CONFIG_HOME");
  const fs::path tmp = home_.path() / "tmp";
  fs::create_directories(tmp);
  env_.Set("TMPDIR", tmp.string());

  const auto saved = SaveToken(kTokenA);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(ErrSecureStoreUnavailable()));
  EXPECT_EQ(saved.error().Text(), "secure store not available");

  EXPECT_EQ(tokenFile(), tmp / "orbika-print-agent.token");
  WriteBytes(tokenFile(), kTokenB + "\n");
  ExpectLoads(kTokenB);
  (void)DeleteToken();
  EXPECT_FALSE(fs::exists(tmp / "orbika-print-agent.token"));
  EXPECT_TRUE(LoadToken().error().Is(ErrTokenNotFound()));  // no place to store one: none is stored
}

bool KeyringRun() {
  const char* flag = std::getenv("ORBIKA_TEST_KEYRING");
  return flag != nullptr && std::string_view(flag) == "1";
}

TEST_F(TokenStoreTest, UnreachableSessionBusFallsBackToTheFile) {
  env_.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus").string());
  ExpectSaves(kTokenA);
  EXPECT_TRUE(fs::exists(ProtectedFile()));
  ExpectLoads(kTokenA);
  (void)DeleteToken();
  const auto loaded = LoadToken();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(ErrSecureStoreUnavailable())) << loaded.error().Text();
}

// The Secret Service path, against the private gnome-keyring that with-keyring.sh starts. The
// keyring is inspected with secret-tool, an independent client.
constexpr const char* kSchemaName = "com.orbika.Agent.DeviceToken";

std::string ShellQuote(std::string_view s) {
  std::string quoted = "'";
  for (char c : s) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string ItemAttributes(const fs::path& configDir) {
  return std::string("xdg:schema ") + kSchemaName + " config-dir " + ShellQuote(configDir.string());
}

// What `command` writes to standard output, or nothing when it fails.
std::optional<std::string> CommandOutput(const std::string& command) {
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// The secret stored for `configDir`, or nothing when the keyring has none.
std::optional<std::string> KeyringItem(const fs::path& configDir) {
  return CommandOutput("secret-tool lookup " + ItemAttributes(configDir) + " 2>/dev/null");
}

// Every item stored for `configDir` in any collection, as the "name = value" lines secret-tool shows
// of it: label, secret, schema and the times.
using ItemDetails = std::map<std::string, std::string>;
std::vector<ItemDetails> KeyringItems(const fs::path& configDir) {
  std::istringstream lines(
      CommandOutput("secret-tool search --all " + ItemAttributes(configDir) + " 2>/dev/null").value_or(""));
  std::vector<ItemDetails> items;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      items.emplace_back();
    } else if (const auto equals = line.find(" = "); equals != std::string::npos && !items.empty()) {
      items.back()[line.substr(0, equals)] = line.substr(equals + 3);
    }
  }
  return items;
}

// How many items for `configDir` the collection behind the "default" alias holds, asked of the
// collection itself.
std::size_t DefaultCollectionItemCount(const fs::path& configDir) {
  const std::string query = "{'config-dir': '" + configDir.string() + "'}";
  const std::string out =
      CommandOutput(
          "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets/aliases/default "
          "--method org.freedesktop.Secret.Collection.SearchItems " +
          ShellQuote(query))
          .value_or("");
  std::size_t count = 0;
  for (auto at = out.find("'/"); at != std::string::npos; at = out.find("'/", at + 1)) ++count;
  return count;
}

// `collection` is an alias or an object path; empty means the default collection.
void PutKeyringItem(const fs::path& configDir, std::string_view secret, std::string_view collection = {}) {
  std::string command = "secret-tool store --label=test " + ItemAttributes(configDir);
  if (!collection.empty()) command += " --collection=" + ShellQuote(collection);
  std::FILE* pipe = ::popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  std::fwrite(secret.data(), 1, secret.size(), pipe);
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "secret-tool store failed";
}

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KeyringRun()) GTEST_SKIP() << "needs a private keyring: run through tests/support/with-keyring.sh";
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  }

  fs::path ConfigDir() { return *Dir(); }
  fs::path ProtectedFile() { return ConfigDir() / "token.secret"; }
  fs::path PlainFile() { return ConfigDir() / "token"; }

  testing::TempHome home_;
};

TEST_F(SecretServiceTest, TokenGoesIntoTheKeyringUnderTheDirectoryAndIntoNoFile) {
  fs::create_directories(ConfigDir());
  WriteBytes(PlainFile(), kTokenB);

  ExpectSaves(kTokenA);
  EXPECT_EQ(KeyringItem(ConfigDir()), kTokenA);
  EXPECT_EQ(FilesUnder(home_.path()), std::vector<fs::path>{});
  ExpectLoads(kTokenA);

  ExpectSaves(kTokenC);
  EXPECT_EQ(KeyringItem(ConfigDir()), kTokenC);
  ExpectLoads(kTokenC);

  const Status deleted = DeleteToken();
  EXPECT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(KeyringItem(ConfigDir()), std::nullopt);
  ExpectNotFound(LoadToken());
  const Status again = DeleteToken();
  EXPECT_TRUE(again) << again.error().Text();
}

// What `--uninstall` from an SSH session meets: the keyring holds the token, the session has no bus.
TEST_F(SecretServiceTest, DeleteWithoutTheSessionBusSaysTheKeyringTokenStays) {
  ExpectSaves(kTokenA);
  {
    testing::EnvGuard noBus;
    noBus.Unset("DBUS_SESSION_BUS_ADDRESS");
    const Status deleted = DeleteToken();
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().Text().find("no session bus"), std::string::npos) << deleted.error().Text();
  }
  EXPECT_EQ(KeyringItem(ConfigDir()), kTokenA);
  (void)DeleteToken();
}

TEST_F(SecretServiceTest, TokenSavedWhileNoKeyringRanLoadsOnceOneRuns) {
  {
    testing::EnvGuard noBus;
    noBus.Unset("DBUS_SESSION_BUS_ADDRESS");
    ExpectSaves(kTokenA);
  }
  EXPECT_TRUE(fs::exists(ProtectedFile()));
  EXPECT_EQ(KeyringItem(ConfigDir()), std::nullopt);
  ExpectLoads(kTokenA);

  // Saving to the keyring removes the file.
  ExpectSaves(kTokenB);
  EXPECT_FALSE(fs::exists(ProtectedFile()));
  EXPECT_EQ(KeyringItem(ConfigDir()), kTokenB);

  // A later save without the keyring cannot clear the keyring's item, yet is the one that counts.
  {
    testing::EnvGuard noBus;
    noBus.Unset("DBUS_SESSION_BUS_ADDRESS");
    ExpectSaves(kTokenC);
  }
  ExpectLoads(kTokenC);

  (void)DeleteToken();
  EXPECT_FALSE(fs::exists(ProtectedFile()));
  EXPECT_EQ(KeyringItem(ConfigDir()), std::nullopt);
  ExpectNotFound(LoadToken());
}

TEST_F(SecretServiceTest, EmptyOrDamagedItemFallsBackToThePlainFileElseNotFound) {
  fs::create_directories(ConfigDir());
  for (const std::string& damaged : {std::string(), Token(31), kTokenA + "\n", std::string("garbage")}) {
    PutKeyringItem(ConfigDir(), damaged);
    fs::remove(PlainFile());
    ExpectNotFound(LoadToken());
    WriteBytes(PlainFile(), kTokenB + "\n");
    ExpectLoads(kTokenB);
  }
  (void)DeleteToken();
  EXPECT_EQ(KeyringItem(ConfigDir()), std::nullopt);
}

TEST_F(SecretServiceTest, SavingAgainReplacesTheOneItemInTheDefaultCollection) {
  ExpectSaves(kTokenA);
  ExpectSaves(kTokenC);
  const auto items = KeyringItems(ConfigDir());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("secret"), kTokenC);
  EXPECT_EQ(items[0].at("label"), "Orbika Agent device token (" + ConfigDir().string() + ")");
  EXPECT_EQ(items[0].at("schema"), kSchemaName);
  EXPECT_EQ(DefaultCollectionItemCount(ConfigDir()), 1u);
  (void)DeleteToken();
  EXPECT_EQ(DefaultCollectionItemCount(ConfigDir()), 0u);
}

TEST_F(SecretServiceTest, ItemsOtherClientsStoredAreLoadedAndEveryOneIsDeleted) {
  PutKeyringItem(ConfigDir(), kTokenA);
  ExpectLoads(kTokenA);
  PutKeyringItem(ConfigDir(), kTokenA, "session");
  ASSERT_EQ(KeyringItems(ConfigDir()).size(), 2u);
  (void)DeleteToken();
  EXPECT_EQ(KeyringItems(ConfigDir()).size(), 0u);
  ExpectNotFound(LoadToken());
}

// The keyring takes only UTF-8 text for the directory attribute and the label.
TEST_F(SecretServiceTest, DirectoryNameThatIsNotUTF8KeepsTheTokenInTheFile) {
  WithConfigBase(home_.path() / "caf\xE9", [this] {
    ExpectSaves(kTokenA);
    EXPECT_TRUE(fs::exists(ProtectedFile()));
    ExpectLoads(kTokenA);
    (void)DeleteToken();
    ExpectNotFound(LoadToken());
  });
}

TEST_F(SecretServiceTest, TwoHomesNeverShareAToken) {
  testing::TempHome other;
  ExpectHomesKeptApart(home_.configBase(), other.configBase());
  WithConfigBase(home_.configBase(), [] { (void)DeleteToken(); });
}

}  // namespace
}  // namespace orbika::config
