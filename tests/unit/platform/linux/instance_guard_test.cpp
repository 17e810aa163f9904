// The second-launch guard's Linux cases beside its contract (../instance_guard_test.cpp): a Unix
// socket in a directory of the user's own, and a peer check on both sides.
#include "platform/instance_guard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../child_process.h"
#include "temp_home.h"

namespace orbika::platform::instance {
namespace {

namespace fs = std::filesystem;
using orbika::testing::ChildProcess;
using orbika::testing::EnvGuard;
using orbika::testing::HelperPath;
using orbika::testing::TempDir;
using Args = std::vector<std::string>;

constexpr const char* kName = "orbika-guard-test";

Result<Claim> ClaimNow(const Args& args = {}) { return ClaimOrHandOver(Context::Background(), kName, args); }

// A message as the guard frames it: a 4-byte big-endian length, then the bytes; in hexadecimal for
// the helper's command line.
std::string FrameHex(std::string_view body, std::size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string bytes{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  bytes.append(body);
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}
std::string FrameHex(std::string_view body) { return FrameHex(body, body.size()); }

class LinuxInstanceGuardTest : public ::testing::Test {
 protected:
  LinuxInstanceGuardTest() {
    fs::create_directory(runtime());
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
    env_.Set("XDG_RUNTIME_DIR", runtime().string());
  }

  fs::path runtime() const { return dir_.path() / "run"; }
  fs::path socket() const { return runtime() / (std::string(kName) + ".sock"); }

  // Serves later launches with one reply, counting them.
  std::unique_ptr<Guard> Serving() {
    auto claim = ClaimNow();
    if (!claim || claim->guard == nullptr) {
      ADD_FAILURE() << (claim ? "handed over" : claim.error().Text());
      return nullptr;
    }
    claim->guard->Serve([this](Args args) {
      std::lock_guard lock(mu_);
      handled_.push_back(std::move(args));
      return std::string("ok");
    });
    return std::move(claim->guard);
  }

  // What a raw peer sending `hex` heard back: "answered" or "closed".
  std::string Send(const std::string& hex, bool asNobody = false) {
    Args argv{HelperPath(), "send", socket().string(), hex};
    if (asNobody) argv.push_back("nobody");
    auto peer = ChildProcess::Start(argv);
    if (peer == nullptr) return "cannot start the helper";
    return peer->ReadLine();
  }

  // The guard still answers a proper launch, and it is the only one its handler saw.
  void ExpectOnlyAProperLaunchHandled() {
    auto claim = ClaimNow({"proper"});
    ASSERT_TRUE(claim.ok()) << claim.error().Text();
    EXPECT_EQ(claim->reply, "ok");
    std::lock_guard lock(mu_);
    EXPECT_EQ(handled_, std::vector<Args>{{"proper"}});
  }

  TempDir dir_;
  EnvGuard env_;
  std::mutex mu_;
  std::vector<Args> handled_;  // guarded by mu_: the guard's thread writes it
};

TEST_F(LinuxInstanceGuardTest, StaleSocketOfAKilledHolderIsTakenOver) {
  auto holder = ChildProcess::Start({HelperPath(), "claim", kName});
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(holder->ReadLine(), "ready");
  holder->WriteLine("go");
  ASSERT_EQ(holder->ReadLine(), "claiming");
  ASSERT_EQ(holder->ReadLine(), "running");
  holder->Signal(SIGKILL);
  ASSERT_EQ(holder->Wait(), -SIGKILL);
  ASSERT_TRUE(fs::is_socket(socket()));  // left behind, nobody listening

  auto guard = Serving();
  ASSERT_NE(guard, nullptr);
  ExpectOnlyAProperLaunchHandled();
  guard.reset();
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(LinuxInstanceGuardTest, MalformedLaunchesAreDroppedAndServingGoesOn) {
  auto guard = Serving();
  ASSERT_NE(guard, nullptr);
  const struct {
    const char* what;
    std::string hex;
  } kCases[] = {
      {"nothing at all", ""},
      {"a length over the limit", FrameHex("[]", 0xffffffff)},
      {"a message cut short", FrameHex("[\"a\"]", 100)},
      {"not JSON", FrameHex("not json")},
      {"an object", FrameHex(R"({"args":["a"]})")},
      {"an array of numbers", FrameHex("[1,2]")},
  };
  for (const auto& c : kCases) EXPECT_EQ(Send(c.hex), "closed") << c.what;
  ExpectOnlyAProperLaunchHandled();
}

TEST_F(LinuxInstanceGuardTest, ChannelDirectoryMustBeTheUsersAlone) {
  const fs::path base = dir_.path();
  const auto makeDir = [](const fs::path& dir, fs::perms perms) {
    fs::create_directories(dir);
    fs::permissions(dir, perms, fs::perm_options::replace);
  };
  const auto giveAway = [](const fs::path& dir) { ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0); };
  const std::string fallback = std::string(kName) + "-" + std::to_string(::geteuid());
  const fs::perms kPrivate = fs::perms::owner_all;
  const fs::perms kGroupReadable = kPrivate | fs::perms::group_read | fs::perms::group_exec;
  const struct {
    const char* what;
    bool rootOnly;
    std::function<void(EnvGuard&)> setUp;
    const char* refusal;  // empty: the claim runs
  } kCases[] = {
      {"runtime directory of the user's own", false,
       [&](EnvGuard& env) {
         makeDir(base / "ok", kPrivate);
         env.Set("XDG_RUNTIME_DIR", (base / "ok").string());
       },
       ""},
      {"runtime directory open to the group", false,
       [&](EnvGuard& env) {
         makeDir(base / "loose", kGroupReadable);
         env.Set("XDG_RUNTIME_DIR", (base / "loose").string());
       },
       "open to other users"},
      {"runtime directory of another user", true,
       [&](EnvGuard& env) {
         makeDir(base / "theirs", kPrivate);
         giveAway(base / "theirs");
         env.Set("XDG_RUNTIME_DIR", (base / "theirs").string());
       },
       "owned by another user"},
      {"no runtime directory: a new private one in TMPDIR", false,
       [&](EnvGuard& env) {
         makeDir(base / "tmp1", fs::perms::all);
         env.Unset("XDG_RUNTIME_DIR");
         env.Set("TMPDIR", (base / "tmp1").string());
       },
       ""},
      {"no runtime directory: the fallback exists open to the group", false,
       [&](EnvGuard& env) {
         makeDir(base / "tmp2" / fallback, kGroupReadable);
         env.Unset("XDG_RUNTIME_DIR");
         env.Set("TMPDIR", (base / "tmp2").string());
       },
       "open to other users"},
      {"no runtime directory: the fallback is a link to a private directory", false,
       [&](EnvGuard& env) {
         makeDir(base / "elsewhere", kPrivate);
         makeDir(base / "tmp3", fs::perms::all);
         fs::create_directory_symlink(base / "elsewhere", base / "tmp3" / fallback);
         env.Unset("XDG_RUNTIME_DIR");
         env.Set("TMPDIR", (base / "tmp3").string());
       },
       "not a directory"},
      {"no runtime directory: the fallback belongs to another user", true,
       [&](EnvGuard& env) {
         makeDir(base / "tmp4" / fallback, kPrivate);
         giveAway(base / "tmp4" / fallback);
         env.Unset("XDG_RUNTIME_DIR");
         env.Set("TMPDIR", (base / "tmp4").string());
       },
       "owned by another user"},
  };
  for (const auto& c : kCases) {
    if (c.rootOnly && ::geteuid() != 0) continue;
    EnvGuard env;
    c.setUp(env);
    auto claim = ClaimNow();
    if (*c.refusal == '\0') {
      ASSERT_TRUE(claim.ok()) << c.what << ": " << claim.error().Text();
      EXPECT_NE(claim->guard, nullptr) << c.what;
    } else {
      ASSERT_FALSE(claim.ok()) << c.what;
      EXPECT_NE(claim.error().Text().find(c.refusal), std::string::npos) << c.what << ": " << claim.error().Text();
    }
  }
  const auto made = fs::status(base / "tmp1" / fallback);
  EXPECT_EQ(made.type(), fs::file_type::directory);
  EXPECT_EQ(made.permissions(), kPrivate);
}

TEST_F(LinuxInstanceGuardTest, LaunchOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to launch as another user";
  auto guard = Serving();
  ASSERT_NE(guard, nullptr);
  // Let nobody reach the socket, which the private directory alone would stop.
  fs::permissions(runtime(), fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  fs::permissions(socket(), fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(Send(FrameHex(R"(["from nobody"])"), /*asNobody=*/true), "closed");

  fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
  ExpectOnlyAProperLaunchHandled();
}

TEST_F(LinuxInstanceGuardTest, ChannelServedByAnotherUserIsNotHandedTheArguments) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  auto impostor = ChildProcess::Start({HelperPath(), "serve-as-nobody", runtime().string(), kName});
  ASSERT_NE(impostor, nullptr);
  ASSERT_EQ(impostor->ReadLine(), "listening");

  auto claim = ClaimNow({"secret"});
  ASSERT_FALSE(claim.ok());
  EXPECT_TRUE(claim.error().Is(ErrForeignPeer())) << claim.error().Text();
}

}  // namespace
}  // namespace orbika::platform::instance
