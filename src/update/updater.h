#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"

namespace orbika::update {

// A release on offer.
struct Release {
  std::string version;  // without a leading "v"
  std::string name;
  std::string notes;
};

// Where an update failed.
enum class Stage { kCheck, kDownload, kVerify, kInstall };

// "check", "download", "verify", "install".
std::string_view StageName(Stage stage);

// An Ed25519 public key.
using PublicKey = std::array<std::uint8_t, 32>;

// A key written as 64 hex digits or as base64 (padded or not) of its 32 bytes.
std::optional<PublicKey> ParsePublicKey(std::string_view text);

// The key that release artifacts must be signed with, from the build setting
// ORBIKA_UPDATE_PUBLIC_KEY; none when the build sets none.
std::optional<PublicKey> BuildPublicKey();

// "updater: development build": Create refuses a running version that is empty or "dev", since such
// a build never updates itself.
const Error& ErrDevelopmentBuild();
// "updater: download already in progress".
const Error& ErrDownloadInProgress();
// "updater: no update available": DownloadAndInstall without a release from the last Check.
const Error& ErrNoUpdate();
// The install stage's error when the executable's folder cannot be written, as when a system
// package installed the program: its package manager updates it. Found wrapped, with the folder.
const Error& ErrManagedInstall();

// What the updater reports as it works. Each may be empty; each is called on the thread that called
// Check or DownloadAndInstall, with no lock of the updater held.
struct Events {
  std::function<void(const Release&)> available;
  std::function<void()> noUpdate;
  // Bytes written so far and the total (0 when unknown); at most once per 100 ms of the clock.
  std::function<void(std::uint64_t written, std::uint64_t total)> progress;
  std::function<void()> ready;
  std::function<void(Stage, const std::string& message)> failed;
};

struct Options {
  std::string currentVersion;  // the running version; "" or "dev" is refused
  std::string serverBase;      // the service's address; the manifest's is built from it
  std::string channel = "stable";
  std::string platform;  // empty: this build's ("linux", "windows")
  std::string arch;      // empty: this build's ("amd64", "arm64")
  // When set, every artifact must carry a valid Ed25519 signature by this key; when not, an artifact
  // that carries a signature is refused.
  std::optional<PublicKey> publicKey;
  // The running program's file; the new one is staged beside it (StagingPath).
  std::filesystem::path executable;
  Clock* clock = nullptr;  // null: the system clock
  Logger logger;
};

// Where the updater stages the new executable for `executable`: a hidden file beside it
// (".orbika-agent.new" for "orbika-agent", ".orbika-agent.exe.new" for "orbika-agent.exe").
std::filesystem::path StagingPath(const std::filesystem::path& executable);

// Checks the service for a newer release, then downloads, verifies, unpacks and stages it beside the
// running executable. Thread-safe; one download at a time.
class Updater {
 public:
  // Fails for a development build (ErrDevelopmentBuild), a server address that is not http(s), or
  // no executable.
  static Result<std::unique_ptr<Updater>> Create(Options options, Events events);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The manifest address, with its query.
  const std::string& ManifestAddress() const;

  // Fetches and judges the manifest: the release on offer, or none. Fires available, noUpdate or
  // failed (Stage::kCheck). Remembers the offer for DownloadAndInstall.
  Result<std::optional<Release>> Check(const Context& ctx);

  // Downloads the artifact of the last Check's offer, verifies it, unpacks it and stages the new
  // executable, reporting progress and then ready; on failure fires failed and returns the error
  // with the same text, leaving no file behind (and removing an earlier staged one). A second call
  // while one runs fails at once with ErrDownloadInProgress() and fires nothing, since the first one
  // still runs. The whole transfer is bounded by `ctx`.
  Status DownloadAndInstall(const Context& ctx);

  // The staged executable once a DownloadAndInstall succeeded; empty before.
  std::filesystem::path Staged() const;

 private:
  struct Impl;
  explicit Updater(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbika::update
