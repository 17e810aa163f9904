/*
 * Runs the updater against a fake HTTP service and a real folder. Each test gets its own folder
 * with an old executable, its own service and its own recorder of events, and Make ties them to an
 * updater. A test puts a release or a raw reply on the service, calls Check, which remembers the
 * offer, then DownloadAndInstall, which fetches, verifies and stages it. Results are read from the
 * returned error, the order of events and the names left beside the executable. Tests with a
 * second thread wait for the artifact request before they act.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.h"
#include "base/path.h"
#include "fake_service.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/os.h"
#include "service_routes.h"
#include "temp_home.h"
#include "update_test_key.h"

namespace orbika::update {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::FakeService;
using testing::OfferedRelease;
using testing::Reply;
using Packing = OfferedRelease::Packing;

// The cases in JudgesTheManifest are chosen around this version, so changing it changes which of
// them count as newer.
constexpr std::string_view kRunning = "1.2.30";
// 536,870,912 bytes, the size up to which the updater accepts an artifact. The expected messages
// below spell it out as 536870913 (one more) and as 512 MiB.
constexpr std::uint64_t kLimit = 512ull * 1024 * 1024;

// What the updater reported, in order.
struct Recorder {
  // Guards both lists, since some tests run the download, and with it the callbacks, on a second
  // thread. Tests touch the lists without it just while no download is running.
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;

  // The callbacks hold `this`, so the recorder must outlive the updater they are given to.
  // Progress goes to a list of its own: how often it is reported depends on how the body arrives,
  // which would spoil exact comparisons of `events`.
  Events Make() {
    return {
        .available = [this](const Release& r) { Add("available " + r.version); },
        .noUpdate = [this] { Add("noUpdate"); },
        .progress =
            [this](std::uint64_t written, std::uint64_t total) {
              std::lock_guard lock(mu);
              progress.emplace_back(written, total);
            },
        .ready = [this] { Add("ready"); },
        .failed = [this](
                      Stage stage,
                      const std::string& message) { Add("failed " + std::string(StageName(stage)) + ": " + message); },
    };
  }
  void Add(std::string event) {
    std::lock_guard lock(mu);
    events.push_back(std::move(event));
  }
  // Returns a copy, so that the caller can compare it after the lock is released.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return events;
  }
};

PublicKey TestKey() { return *ParsePublicKey(testing::kUpdateTestPublicKey); }

// The version is part of the bytes, so programs of two releases differ and a digest of one does
// not fit the other.
std::string Program(std::string_view version) { return "#!/bin/sh\necho " + std::string(version) + "\n"; }

// Holds what a test needs around an updater. The googletest framework builds a new one for each
// test, so files, replies and events do not carry over. The updater itself is a local of the test
// and is therefore destroyed before the service and the recorder it refers to.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    executable_ = dir_.path() / "orbika-agent";
    // 0750 is an unusual mode on purpose of the staging test: finding it on the new file shows
    // that it was taken from the executable and is not a default.
    EXPECT_TRUE(platform::WriteFileDurably(executable_, "old program", fs::perms(0750)));
  }

  std::unique_ptr<Updater> Make(std::optional<PublicKey> key = std::nullopt, Clock* clock = nullptr) {
    auto updater = Updater::Create(
        {
            .currentVersion = std::string(kRunning),
            .serverBase = service_.URL() + "/",
            .platform = "linux",
            .arch = "amd64",
            .publicKey = key,
            .executable = executable_,
            .clock = clock,
        },
        recorder_.Make());
    EXPECT_TRUE(updater) << updater.error().Text();
    return std::move(*updater);
  }

  // The files beside the executable, other than itself.
  std::set<std::string> Leftovers() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      // The executable is skipped by its full path, so an empty set means that the folder holds
      // nothing else, neither a staged file nor a partial download.
      if (entry.path() != executable_) names.insert(PathText(entry.path().filename()));
    }
    return names;
  }

  std::string ArtifactRoute() const {
    const std::string url = service_.ArtifactURL();
    return "GET " + url.substr(service_.URL().size());
  }

  testing::TempDir dir_;
  fs::path executable_;
  FakeService service_;
  Recorder recorder_;
};

TEST_F(UpdaterTest, CreateRefusesDevelopmentBuildsAndBadAddresses) {
  // An empty version counts as a development build just as "dev" does. The address is good here,
  // so the version alone causes the refusal.
  for (const std::string version : {"", "dev"}) {
    auto u = Updater::Create({.currentVersion = version, .serverBase = service_.URL(), .executable = executable_}, {});
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().Is(ErrDevelopmentBuild()));
  }
  for (const std::string base : {"", "ftp://example.test", "not a url"}) {
    EXPECT_FALSE(Updater::Create({.currentVersion = "1.0.0", .serverBase = base, .executable = executable_}, {}))
        << base;
  }
}

TEST_F(UpdaterTest, AsksForTheManifestWithItsQueryInKeyOrder) {
  auto updater = Make();
  ASSERT_TRUE(updater->Check(Context::Background()));
  // Check has returned by now, so the request has already been made. The target has a single slash
  // after the host although Make's base ends in one.
  const auto request = service_.WaitFor(testing::kUpdateManifest);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->target, "/print-agent/update-manifest?arch=amd64&channel=stable&platform=linux&version=1.2.30");
  EXPECT_EQ(request->Header("Accept"), "application/json");
  EXPECT_FALSE(request->HasHeader("Authorization"));
}

Json ArtifactJson(Json overrides = Json::object()) {
  // An artifact that fits the updater of Make. The digest has the 32 bytes of a SHA-256 but
  // belongs to no program, which is enough for tests that stop after Check.
  Json a = {{"url", "/fake/artifacts/agent"},
            {"platform", "linux"},
            {"arch", "amd64"},
            {"digest", Base64(std::string(32, 'a'))}};
  // Replaces a key or adds a new one, such as "signature", which the defaults lack.
  for (auto& [key, value] : overrides.items()) a[key] = value;
  return a;
}

Json ManifestOf(std::string version, Json artifacts = Json::array({ArtifactJson()})) {
  // No channel is named, and such a manifest is accepted on any channel: the plain cases for 1.3.0
  // are offered to a stable updater.
  return {{"schemaVersion", 1}, {"version", version}, {"artifacts", artifacts}};
}

TEST_F(UpdaterTest, JudgesTheManifest) {
  struct Case {
    std::string name;
    Reply reply;
    std::string event;  // what the updater reports
  };
  Json schema2 = ManifestOf("1.3.0");
  schema2["schemaVersion"] = 2;
  Json beta = ManifestOf("1.3.0");
  beta["channel"] = "beta";
  Json stable = ManifestOf("1.3.0");
  stable["channel"] = "STABLE";
  // Versions are ordered as semantic versions: 1.2.30-rc.1 comes before 1.2.30 and is no update,
  // while 1.2.31-beta.2 comes after it and is one. Artifacts are tried in order and one for
  // another machine is passed over before its url is judged, so the ftp address of the aarch64
  // entry does no harm, whereas the same scheme on a matching entry fails the check.
  const Case cases[] = {
      {"204", Reply::Empty(204), "noUpdate"},
      {"404", Reply::Json(404, {{"code", "not_found"}}), "noUpdate"},
      {"500", Reply::Text(500, "oops"), "failed check: endpoint: manifest request failed: HTTP 500"},
      {"not JSON", Reply::Text(200, "<html>"), "failed check: endpoint: invalid manifest"},
      {"same version", Reply::Json(200, ManifestOf("v1.2.30")), "noUpdate"},
      {"older", Reply::Json(200, ManifestOf("1.2.29")), "noUpdate"},
      {"pre-release of the running version", Reply::Json(200, ManifestOf("1.2.30-rc.1")), "noUpdate"},
      {"newer with a v", Reply::Json(200, ManifestOf("v1.3.0")), "available 1.3.0"},
      {"newer patch", Reply::Json(200, ManifestOf("1.2.31-beta.2")), "available 1.2.31-beta.2"},
      {"other channel", Reply::Json(200, beta), "noUpdate"},
      {"same channel in capitals", Reply::Json(200, stable), "available 1.3.0"},
      {"schema 2", Reply::Json(200, schema2), "failed check: endpoint: unsupported manifest schemaVersion 2"},
      {"no version", Reply::Json(200, {{"schemaVersion", 1}, {"artifacts", Json::array({ArtifactJson()})}}),
       "failed check: endpoint: manifest has no version"},
      {"only for windows",
       Reply::Json(200,
                   ManifestOf("1.3.0", {ArtifactJson({{"platform", "win64"}}), ArtifactJson({{"arch", "arm64"}})})),
       "failed check: endpoint: manifest 1.3.0 has no artifact for linux/amd64"},
      {"the first that matches, synonyms and all",
       Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"url", "ftp://x/a"}, {"arch", "aarch64"}}),
                                             ArtifactJson({{"platform", "LINUX"}, {"arch", "x86_64"}})})),
       "available 1.3.0"},
      {"any platform", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"platform", ""}, {"arch", ""}})})),
       "available 1.3.0"},
      {"relative url", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"url", "../files/agent?x=1"}})})),
       "available 1.3.0"},
      {"no url", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"url", ""}})})),
       "failed check: endpoint: artifact has no url"},
      {"ftp url", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"url", "ftp://127.0.0.1/agent"}})})),
       "failed check: endpoint: unsupported artifact url ftp://127.0.0.1/agent"},
      {"unpadded base64", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"digest", "YWJj"}})})),
       "available 1.3.0"},
      {"bad base64", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"digest", "not*base64"}})})),
       "failed check: endpoint: artifact digest is not valid base64"},
      {"signature without algo", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"signature", "AAAA"}})})),
       "failed check: endpoint: artifact signature has no signatureAlgo"},
      {"unknown digest", Reply::Json(200, ManifestOf("1.3.0", {ArtifactJson({{"digestAlgo", "md5"}})})),
       "failed check: endpoint: unsupported digest algorithm md5"},
  };
  // One updater serves all the cases, so an offer or a failure from one check must not show in the
  // next.
  auto updater = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Stick(testing::kUpdateManifest, c.reply);
    recorder_.events.clear();
    const auto result = updater->Check(Context::Background());
    // A check reports exactly one event, whichever way it ends.
    ASSERT_EQ(recorder_.Seen().size(), 1u);
    const std::string event = recorder_.Seen()[0];
    // A prefix is compared, because a message may go on with details, such as the parser's own for
    // text that is not JSON.
    EXPECT_TRUE(event.starts_with(c.event)) << event;
    if (c.event.starts_with("failed")) {
      ASSERT_FALSE(result);
      // The event and the returned error must carry the same text, so that a caller may show
      // either.
      EXPECT_EQ("failed check: " + result.error().Text(), event);
    } else {
      ASSERT_TRUE(result) << result.error().Text();
      // Having nothing newer is a success without a value, not an error.
      EXPECT_EQ(result->has_value(), c.event.starts_with("available"));
    }
  }
}

TEST_F(UpdaterTest, StagesTheProgramBesideTheExecutable) {
  struct Case {
    Packing packing;
    std::string digestAlgo;
    bool absoluteUrl;
  };
  // Both digests and the three packings are covered, though not each pairing of them. The second
  // case also has the manifest name the artifact by a full address.
  const Case cases[] = {
      {Packing::kPlain, "sha256", false},
      {Packing::kPlain, "sha512", true},
      {Packing::kTarGz, "sha256", false},
      {Packing::kZip, "sha512", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digestAlgo + " " + std::to_string(static_cast<int>(c.packing)));
    const std::string program = Program("1.3.0") + std::string(300'000, 'p');
    service_.OfferRelease({.version = "1.3.0",
                           .program = program,
                           .packing = c.packing,
                           .digestAlgo = c.digestAlgo,
                           .absoluteUrl = c.absoluteUrl});
    recorder_.events.clear();
    // A new updater for each case meets the file staged by the one before, which it has to
    // replace.
    auto updater = Make();
    ASSERT_TRUE(updater->Check(Context::Background()));
    const auto installed = updater->DownloadAndInstall(Context::Background());
    ASSERT_TRUE(installed) << installed.error().Text();
    EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"available 1.3.0", "ready"}));
    // The executable's name with a dot before it and .new after it, in the same folder. The
    // updater and StagingPath must agree on it, since other code can ask either.
    const fs::path staged = dir_.path() / ".orbika-agent.new";
    EXPECT_EQ(updater->Staged(), staged);
    EXPECT_EQ(StagingPath(executable_), staged);
    // For the packed cases too, this is the program alone and not the archive around it.
    EXPECT_EQ(*platform::ReadFile(staged), program);
    // Windows files have no mode to take.
    if (std::string_view(platform::kOsName) != "windows") EXPECT_EQ(fs::status(staged).permissions(), fs::perms(0750));
    // One name, although the loop stages several times: neither the download nor an archive may
    // stay behind.
    EXPECT_EQ(Leftovers(), (std::set<std::string>{".orbika-agent.new"}));
    const auto request = service_.WaitFor(ArtifactRoute());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->Header("Accept"), "application/octet-stream");
  }
}

TEST_F(UpdaterTest, FollowsRedirectsAndResolvesTheArtifactAgainstTheAddressThatAnswered) {
  const std::string program = Program("2.0.0");
  service_.OfferRelease({.version = "2.0.0", .program = program});
  // Fetches the manifest that the service made for the release and changes nothing but the url, so
  // that its digest still fits the program.
  auto manifest = json::Parse(
      platform::HttpSession()
          .Send(Context::Background(), {.method = "GET", .url = service_.URL() + "/print-agent/update-manifest"})
          ->body);
  ASSERT_TRUE(manifest);
  (*manifest)["artifacts"][0]["url"] = "../bin/agent";
  // From this address "../bin/agent" leads to /elsewhere/bin/agent. Resolved against the address
  // first asked, /print-agent/update-manifest, it would be /bin/agent, for which the test sets no
  // reply.
  service_.Stick("GET /elsewhere/v2/manifest.json", Reply::Json(200, *manifest));
  Reply toManifest = Reply::Empty(302);
  toManifest.headers = {{"Location", "/elsewhere/v2/manifest.json"}};
  service_.Stick(testing::kUpdateManifest, toManifest);
  Reply toArtifact = Reply::Empty(307);
  // This Location is a full address while the manifest's is a path, so both forms are followed.
  toArtifact.headers = {{"Location", service_.ArtifactURL()}};
  service_.Stick("GET /elsewhere/bin/agent", toArtifact);

  auto updater = Make();
  const auto release = updater->Check(Context::Background());
  ASSERT_TRUE(release && *release);
  const auto installed = updater->DownloadAndInstall(Context::Background());
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(*platform::ReadFile(updater->Staged()), program);

  // A redirect to anything but http or https is not followed.
  toArtifact.headers = {{"Location", "file:///etc/passwd"}};
  service_.Stick("GET /elsewhere/bin/agent", toArtifact);
  // Needs no new Check, because the offer outlives a finished download.
  const auto refused = updater->DownloadAndInstall(Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "updater: download: redirect to an unsupported address file:///etc/passwd");
  // The program staged by the first download is gone as well: a failed attempt withdraws what an
  // earlier one left ready.
  EXPECT_EQ(Leftovers(), std::set<std::string>{});
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerifyAndLeavesNothingBehind) {
  struct Case {
    std::string name;
    OfferedRelease offer;
    bool key;
    std::string failure;  // empty: installs
  };
  // Signature and key must go together: a signed artifact fails without a key, and an unsigned one
  // fails with a key even though its digest is right. The digest has to match in either case.
  const Case cases[] = {
      {"digest mismatch", {.wrongDigest = true}, false, "failed verify: updater: digest mismatch"},
      {"sha512 mismatch",
       {.digestAlgo = "sha512", .wrongDigest = true},
       false,
       "failed verify: updater: digest mismatch"},
      {"signature without a key",
       {.sign = true},
       false,
       "failed verify: updater: signature requires a public key but none configured"},
      {"unsigned with a key", {}, true, "failed verify: updater: artifact is not signed"},
      {"wrong signature",
       {.sign = true, .wrongSignature = true},
       true,
       "failed verify: updater: signature verification failed"},
      {"signed archive, wrong digest",
       {.packing = Packing::kTarGz, .sign = true, .wrongDigest = true},
       true,
       "failed verify: updater: digest mismatch"},
      {"signed", {.sign = true}, true, ""},
      {"signed archive", {.packing = Packing::kZip, .sign = true}, true, ""},
  };
  // Taken by value, because version and program are filled in here to keep the table to what
  // differs.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.offer.version = "1.3.0";
    c.offer.program = Program("1.3.0");
    service_.OfferRelease(c.offer);
    auto updater = Make(c.key ? std::optional(TestKey()) : std::nullopt);
    ASSERT_TRUE(updater->Check(Context::Background()));
    // Drops the "available" event, so that the comparison below sees the download's events alone.
    recorder_.events.clear();
    const auto installed = updater->DownloadAndInstall(Context::Background());
    if (c.failure.empty()) {
      ASSERT_TRUE(installed) << installed.error().Text();
      EXPECT_EQ(*platform::ReadFile(updater->Staged()), c.offer.program);
      continue;
    }
    ASSERT_FALSE(installed);
    EXPECT_EQ(recorder_.Seen(), std::vector<std::string>{c.failure});
    // An empty path stands for nothing staged.
    EXPECT_EQ(updater->Staged(), fs::path());
    // Also the staged file of the case before, which no longer stands for the release on offer.
    EXPECT_EQ(Leftovers(), std::set<std::string>{});
  }
}

TEST_F(UpdaterTest, DownloadFaultsLeaveNothingBehind) {
  struct Case {
    std::string name;
    Reply reply;
    std::string failure;
    bool anyProgress;
  };
  // Announces 1 MiB but closes the connection after 200,000 bytes, so there is some progress
  // before the failure.
  Reply cut;
  cut.body = std::string(1 << 20, 'c');
  cut.contentType = "application/octet-stream";
  cut.cutAfter = 200'000;
  Reply huge;  // announced past the limit: refused at its first bytes, before any is written
  huge.generatedBytes = kLimit + 1;
  // Stops the service after 1 MiB, so that the test need not move the 512 MiB it announces.
  huge.cutAfter = 1 << 20;
  Reply lying;  // no length announced, and more than the limit sent
  // 1 MiB over the limit. With no length to judge beforehand, the updater can notice the excess
  // just by counting what arrives.
  lying.generatedBytes = kLimit + (1 << 20);
  lying.chunked = true;
  const Case cases[] = {
      {"cut", cut, "failed download: updater: download: connection closed before the end of the body", true},
      {"server error", Reply::Text(500, "no"), "failed download: updater: download failed: HTTP 500", false},
      {"announced too large", huge, "failed download: updater: artifact of 536870913 bytes is too large", false},
      {"too large without a length", lying, "failed download: updater: artifact is larger than 512 MiB", true},
  };
  service_.OfferRelease({.version = "1.3.0", .program = Program("1.3.0")});
  // A single Check is enough for all the cases, since a failed download does not use up the offer.
  auto updater = Make();
  ASSERT_TRUE(updater->Check(Context::Background()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A queued reply answers one request and is then gone, so each case meets its own.
    service_.Queue(ArtifactRoute(), c.reply);
    recorder_.events.clear();
    recorder_.progress.clear();
    ASSERT_FALSE(updater->DownloadAndInstall(Context::Background()));
    EXPECT_EQ(recorder_.Seen(), std::vector<std::string>{c.failure});
    // Shows when the refusal came: without progress it was before the first byte was written, with
    // progress it was in the middle of the body.
    EXPECT_EQ(!recorder_.progress.empty(), c.anyProgress);
    // Bytes beyond the limit must not even be written, so the count may reach the limit but not
    // pass it.
    for (const auto& [written, total] : recorder_.progress) EXPECT_LE(written, kLimit);
    EXPECT_EQ(Leftovers(), std::set<std::string>{});
  }
}

TEST_F(UpdaterTest, AnotherProcessOffersReleasesThroughTheFakeService) {
  platform::HttpSession http;
  // Uses plain HTTP instead of calling OfferRelease, as a process without the FakeService object
  // has to. A failed request gives 0, which equals none of the expected statuses.
  const auto post = [&](std::string method, std::string body) {
    auto response = http.Send(Context::Background(),
                              {.method = method, .url = service_.URL() + "/fake/update", .body = std::move(body)});
    return response ? response->status : 0;
  };
  EXPECT_EQ(post("POST", R"({"program":"no version"})"), 400);
  EXPECT_EQ(post("POST", R"({"version":"1.4.0","packing":"rar"})"), 400);
  // With a zip, sha512 and a signature at once, the install below succeeds only if the service
  // applied these fields together.
  ASSERT_EQ(post("POST", R"({"version":"1.4.0","packing":"zip","digestAlgo":"sha512","program":"new","sign":true})"),
            200);
  auto updater = Make(TestKey());
  ASSERT_TRUE(updater->Check(Context::Background()));
  const auto installed = updater->DownloadAndInstall(Context::Background());
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(*platform::ReadFile(updater->Staged()), "new");

  // Withdraws the release, after which the same updater must find nothing on offer.
  ASSERT_EQ(post("DELETE", ""), 200);
  ASSERT_TRUE(updater->Check(Context::Background()));
  EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"available 1.4.0", "ready", "noUpdate"}));
}

TEST_F(UpdaterTest, ACanceledDownloadLeavesNothingBehind) {
  service_.OfferRelease({.version = "1.3.0", .program = Program("1.3.0")});
  auto updater = Make();
  ASSERT_TRUE(updater->Check(Context::Background()));
  Reply slow;
  slow.body = Program("1.3.0");
  slow.contentType = "application/octet-stream";
  // Far longer than the test should take: the download can end early only because the cancellation
  // interrupts the wait.
  slow.delay = std::chrono::seconds(60);
  service_.Queue(ArtifactRoute(), slow);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&] { EXPECT_FALSE(updater->DownloadAndInstall(ctx)); });
  // Cancel must come after the request has reached the service. Any earlier, and the test might
  // see just a context that was canceled before the download began.
  ASSERT_TRUE(service_.WaitFor(ArtifactRoute()));
  cancel();
  // The join comes before the events and the folder are looked at, as the other thread is still
  // cleaning up until then.
  t.join();
  EXPECT_EQ(recorder_.Seen(),
            (std::vector<std::string>{"available 1.3.0", "failed download: updater: download: context canceled"}));
  EXPECT_EQ(Leftovers(), std::set<std::string>{});
}

// A clock whose every reading is 30 ms after the one before.
class TickingClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime{}; }
  // Moves on by being read, so a test decides how much time passes without waiting. The first
  // reading is 30 ms, the second 60 ms. The time is mutable because the method is const, and
  // locked because readings may come from more than one thread.
  MonoTime Monotonic() const override {
    std::lock_guard lock(mu_);
    return now_ += std::chrono::milliseconds(30);
  }
  // Returns at once and leaves the time as it is.
  bool Sleep(const Context&, std::chrono::nanoseconds) override { return true; }
  std::optional<Alarm> SetAlarm(MonoTime, std::function<void()>) override { return std::nullopt; }

 private:
  mutable std::mutex mu_;
  mutable MonoTime now_{};
};

TEST_F(UpdaterTest, ReportsProgressAtMostEveryHundredMilliseconds) {
  // 8 MiB, so that the body arrives in many pieces and gives the updater several occasions to
  // report.
  const std::string program(8 << 20, 'z');
  service_.OfferRelease({.version = "1.3.0", .program = program});
  // The updater gets a pointer to this clock and callbacks that refer to `at`, so both are
  // declared before it and outlive it.
  TickingClock clock;
  std::vector<Clock::MonoTime> at;
  auto events = recorder_.Make();
  events.progress = [&](std::uint64_t written, std::uint64_t total) {
    // Reading the clock here moves it as well: if the updater read 120 ms, this call gets 150 ms,
    // and taking off 30 gives 120 again.
    at.push_back(clock.Monotonic() - std::chrono::milliseconds(30));  // the reading the updater took
    EXPECT_LE(written, total);
    EXPECT_EQ(total, program.size());
  };
  auto updater = Updater::Create({.currentVersion = "1.0.0",
                                  .serverBase = service_.URL(),
                                  .platform = "linux",
                                  .arch = "amd64",
                                  .executable = executable_,
                                  .clock = &clock},
                                 std::move(events));
  ASSERT_TRUE(updater);
  const auto release = (*updater)->Check(Context::Background());
  ASSERT_TRUE(release) << release.error().Text();
  const auto installed = (*updater)->DownloadAndInstall(Context::Background());
  ASSERT_TRUE(installed) << installed.error().Text();
  // With fewer than two reports the loop below would compare nothing and pass.
  ASSERT_GE(at.size(), 2u);
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(100));
}

TEST_F(UpdaterTest, OneDownloadAtATime) {
  service_.OfferRelease({.version = "1.3.0", .program = Program("1.3.0")});
  auto updater = Make();
  ASSERT_TRUE(updater->Check(Context::Background()));
  Reply slow;
  slow.body = Program("1.3.0");
  slow.contentType = "application/octet-stream";
  slow.delay = std::chrono::seconds(60);
  service_.Queue(ArtifactRoute(), slow);
  // Written by the other thread, so it may be read only after the join.
  std::optional<Status> first;
  std::thread t([&] { first = updater->DownloadAndInstall(Context::Background()); });
  // Makes sure that the first download is under way; otherwise the second call could be the one
  // that gets through.
  ASSERT_TRUE(service_.WaitFor(ArtifactRoute()));
  const auto second = updater->DownloadAndInstall(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrDownloadInProgress()));
  EXPECT_EQ(second.error().Text(), "updater: download already in progress");
  // Releases the 60-second delay, so the first download now completes and shows that the refused
  // call did not disturb it.
  service_.EndDelays();
  t.join();
  // The refusal fired nothing: the first one's events alone.
  EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"available 1.3.0", "ready"}));
  ASSERT_TRUE(first && *first);
}

TEST_F(UpdaterTest, NothingToInstallWithoutAnOffer) {
  auto updater = Make();
  // Nothing has been put on the service, so the check succeeds without an offer. The install after
  // it is what fails, and it reports this under the check stage.
  ASSERT_TRUE(updater->Check(Context::Background()));
  const auto installed = updater->DownloadAndInstall(Context::Background());
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().Is(ErrNoUpdate()));
  EXPECT_EQ(recorder_.Seen(), (std::vector<std::string>{"noUpdate", "failed check: updater: no update available"}));
}

// Makes `dir` unwritable for this process: its mode does it for a user; root ignores modes, but not
// the immutable attribute. False when neither works here.
bool MakeUnwritable(const fs::path& dir) {
  fs::permissions(dir, fs::perms(0555));
  const auto probe = dir / "probe";
  // Tries a real write instead of relying on the mode, which does not bind root. The write failing
  // is the wanted outcome.
  if (!platform::WriteFileDurably(probe, "", fs::perms(0600))) return true;
  // The probe must go before the folder is locked further, or it could not be removed and would
  // turn up among the leftovers.
  fs::remove(probe);
  const std::string command = "chattr +i '" + PathText(dir) + "' 2>/dev/null";
  // Fails where chattr is absent, not permitted or not supported by the file system. The folder
  // then keeps mode 0555, so the caller has to call MakeWritable after false too.
  if (std::system(command.c_str()) != 0) return false;
  if (!platform::WriteFileDurably(probe, "", fs::perms(0600))) return true;
  fs::remove(probe);
  return false;
}

void MakeWritable(const fs::path& dir) {
  // The attribute has to go first, since an immutable folder refuses a change of mode. The result
  // is ignored because the command may well fail where the attribute was not set.
  const std::string command = "chattr -i '" + PathText(dir) + "' 2>/dev/null";
  (void)std::system(command.c_str());
  fs::permissions(dir, fs::perms(0755));
}

TEST_F(UpdaterTest, AnInstallationItCannotWriteIsLeftToThePackageManager) {
  service_.OfferRelease({.version = "1.3.0", .program = Program("1.3.0")});
  auto updater = Make();
  if (!MakeUnwritable(dir_.path())) {
    MakeWritable(dir_.path());
    GTEST_SKIP() << "cannot make a folder unwritable here";
  }
  // Nothing is asserted until the folder is writable again: a failing ASSERT leaves the test at
  // once, and the folder would stay locked when it is to be removed.
  const auto release = updater->Check(Context::Background());
  const auto installed = updater->DownloadAndInstall(Context::Background());
  MakeWritable(dir_.path());
  ASSERT_TRUE(release && *release);
  // The check still announces the release, so a user can learn of it even though the updater will
  // not install it.
  EXPECT_EQ((*release)->version, "1.3.0");
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().Is(ErrManagedInstall()));
  EXPECT_EQ(installed.error().Text(), "updater: " + PathText(dir_.path()) +
                                          " cannot be written: the system's package manager updates this installation");
  EXPECT_EQ(recorder_.Seen().back(), "failed install: " + installed.error().Text());
  EXPECT_TRUE(service_.Requests(ArtifactRoute()).empty());  // judged before downloading
  EXPECT_EQ(Leftovers(), std::set<std::string>{});
}

}  // namespace
}  // namespace orbika::update
