/*
 * Finds a newer release, downloads it and leaves it beside the running executable under a staging
 * name, without replacing the executable itself. Check stores the judged offer in Impl;
 * DownloadAndInstall copies that offer and hands it to Install, so a Check has to come first.
 * Install works in a fixed order: judge the offer's digest and signature fields, open the part
 * files, stream and hash the body, verify, unpack an archive, then rename to the staging path. A
 * mutex guards the offer and the staged path, and an atomic flag admits one download at a time.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/path.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/os.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/unpack.h"
#include "update/url.h"

namespace orbika::update {
namespace fs = std::filesystem;
namespace {

// Limits the artifact session's body, the announced size and the file read back for the signature
// check, and is the limit handed to ExtractProgram. The "512 MiB" in DownloadTo's message is
// written out by hand and has to change with it.
constexpr std::uint64_t kMaxArtifact = 512ull * 1024 * 1024;
constexpr std::size_t kMaxManifest = 8 * 1024 * 1024;
// Ten redirects are followed, so at most eleven requests go out; an eleventh redirect with a
// Location is an error.
constexpr int kMaxRedirects = 10;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// A failure and the stage it belongs to.
struct Failure {
  Stage stage;
  Error error;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// GET `url`, following redirects to http and https addresses; the body of the final answer goes to
// `sink`. `url` ends as the address that answered.
Result<platform::HttpResponse> Fetch(const platform::HttpSession& session, const Context& ctx, std::string& url,
                                     const std::vector<std::string>& headers, const platform::HttpBodySink& sink) {
  // Drops the bodies of redirect answers, so that a 302's page does not end up in front of the
  // manifest or the artifact.
  const platform::HttpBodySink finalOnly = [&sink](const platform::HttpBodyChunk& chunk) {
    return IsRedirect(chunk.status) ? Ok() : sink(chunk);
  };
  for (int redirects = 0;; ++redirects) {
    auto response = session.Stream(ctx, {.method = "GET", .url = url, .headers = headers}, finalOnly);
    if (!response || !IsRedirect(response->status)) return response;
    const std::string location = response->Header("Location");
    // Without a Location there is nowhere to go: the redirect itself becomes the final answer, and
    // the caller has to judge its 3xx status.
    if (location.empty()) return response;
    if (redirects == kMaxRedirects) return Error::New(fmt::format("stopped after {} redirects", kMaxRedirects));
    const auto base = ParseUrl(url);
    const auto next = base ? ResolveUrl(*base, location) : std::nullopt;
    if (!next || !IsWebUrl(*next)) return Error::New("redirect to an unsupported address " + location);
    url = next->Text();
  }
}

// An error that carries no system error detail counts as no permission error. Install uses this to
// tell a folder it may not write to from other failures to open a file.
bool IsPermissionError(const Error& err) {
  const auto* sys = err.As<SystemErrorDetail>();
  return sys != nullptr &&
         (sys->code == std::errc::permission_denied || sys->code == std::errc::operation_not_permitted ||
          sys->code == std::errc::read_only_file_system);
}

void RemoveQuietly(const fs::path& path) {
  // The error_code overload does not throw on a failed removal, which matters because PartFile's
  // destructor calls this. A file that is already gone is fine.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// A file being written beside the executable, removed unless kept.
class PartFile {
 public:
  explicit PartFile(fs::path path) : path_(std::move(path)) {}
  ~PartFile() {
    // Closed before removal, since Windows normally refuses to delete a file that is still open.
    file_.reset();
    if (!kept_) RemoveQuietly(path_);
  }
  // A copy would remove the same path a second time, possibly while the other object is still
  // writing it.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status Open() {
    // "w+b" empties a part file left by an interrupted run and also lets the same handle read the
    // bytes back, which FileSource relies on.
    auto file = platform::OpenFile(path_, "w+b");
    if (!file) return file.error();
    file_ = std::move(*file);
    return Ok();
  }
  Status Write(std::string_view bytes) {
    // Needs a successful Open. The bytes may stay in the stream's buffer, so a full disk can show
    // up only at a later flush. EIO stands in when errno is 0, so that the error does not carry a
    // success code.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
      return Error::FromErrno("write " + PathText(path_), errno != 0 ? errno : EIO);
    }
    return Ok();
  }
  std::FILE* get() const { return file_.get(); }
  const fs::path& path() const { return path_; }

  // Flushes to disk, closes and renames over `target`.
  Status Keep(const fs::path& target, fs::perms perms) {
    // Synced before the rename, so that the target name does not come to stand for contents that
    // have not reached the disk.
    if (auto s = platform::SyncFile(file_.get(), path_); !s) return s;
    file_.reset();
    std::error_code ec;
    // Set while the file still has its part name, so the target appears with its final
    // permissions.
    fs::permissions(path_, perms, ec);
    if (ec) return Error::FromErrorCode("chmod " + PathText(path_), ec);
    fs::rename(path_, target, ec);
    if (ec) return Error::FromErrorCode("rename " + PathText(path_), ec);
    // Set only once the rename has succeeded; after a failure in any earlier step the destructor
    // still removes the part file.
    kept_ = true;
    return Ok();
  }

 private:
  fs::path path_;
  File file_;
  bool kept_ = false;
};

// Reads a part file back, for unpacking.
ArchiveSource FileSource(std::FILE* file, std::uint64_t size) {
  // The lambda holds the bare handle, so the PartFile that owns it must stay open for as long as
  // the source is read.
  return ArchiveSource{
      .size = size,
      .readAt = [file](std::uint64_t offset, std::span<char> out) -> Result<std::size_t> {
        // Seeking on every call makes reads independent of each other's order and is also what C
        // requires between writing and reading one stream. The cast fits even a 32-bit long, which
        // reaches 2,147,483,647 against kMaxArtifact's 536,870,912.
        if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return Error::FromErrno("seek", errno);
        const std::size_t n = std::fread(out.data(), 1, out.size(), file);
        // A short read at the end of the file is no error; the smaller count tells the caller.
        if (n < out.size() && std::ferror(file) != 0) return Error::FromErrno("read", errno != 0 ? errno : EIO);
        return n;
      },
  };
}

}  // namespace

std::string_view StageName(Stage stage) {
  switch (stage) {
    case Stage::kCheck:
      return "check";
    case Stage::kDownload:
      return "download";
    case Stage::kVerify:
      return "verify";
    case Stage::kInstall:
      return "install";
  }
  return "unknown";
}

const Error& ErrDevelopmentBuild() {
  // Built on first use, which C++ makes thread-safe, so it does not depend on the order in which
  // other files' globals are set up.
  static const Error err = Error::New("updater: development build");
  return err;
}

const Error& ErrDownloadInProgress() {
  static const Error err = Error::New("updater: download already in progress");
  return err;
}

const Error& ErrNoUpdate() {
  static const Error err = Error::New("updater: no update available");
  return err;
}

const Error& ErrManagedInstall() {
  static const Error err = Error::New("the system's package manager updates this installation");
  return err;
}

fs::path StagingPath(const fs::path& executable) {
  fs::path name = executable.filename();
  // The appends run from right to left: ".new" goes onto the name, then the result onto the dot.
  // Staying in the executable's folder keeps the final rename within one directory.
  return executable.parent_path() / (fs::path(".") += name += ".new");
}

// Create fills in the options, events, address and user agent, and they are only read afterwards,
// so they need no lock. The download flag stands apart from mu so that a second call can be
// refused without waiting.
struct Updater::Impl {
  Options options;
  Events events;
  std::string manifestAddress;
  std::string userAgent;
  platform::HttpSession manifestSession{{.overall = std::chrono::seconds(30), .maxBody = kMaxManifest}};
  // The caller's context bounds a download; this only stops one that the context would not.
  platform::HttpSession artifactSession{{.overall = std::chrono::minutes(10), .maxBody = kMaxArtifact}};
  std::atomic<bool> downloading{false};

  mutable std::mutex mu;
  std::optional<Offer> offer;  // guarded by mu
  fs::path staged;             // guarded by mu

  Result<std::optional<Offer>> Fetch(const Context& ctx);
  std::optional<Failure> Install(const Context& ctx, const Download& download, const fs::path& target);
  Result<std::string> DownloadTo(const Context& ctx, const Download& download, PartFile& part);
  std::optional<Failure> Verify(const Download& download, const std::string& digest, PartFile& part);
};

Updater::Updater(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Updater::~Updater() = default;

Result<std::unique_ptr<Updater>> Updater::Create(Options options, Events events) {
  if (options.currentVersion.empty() || options.currentVersion == "dev") return ErrDevelopmentBuild();
  // A path such as "/opt/app/" has a folder but no file name, and StagingPath would have nothing
  // to build on.
  if (options.executable.empty() || options.executable.filename().empty()) {
    return Error::New("updater: no executable to update");
  }
  // These defaults come before the manifest address and the user agent, which both include them.
  if (options.platform.empty()) options.platform = platform::kOsName;
  if (options.arch.empty()) options.arch = platform::kArchName;
  if (options.clock == nullptr) options.clock = &Clock::System();
  auto address = update::ManifestAddress(options.serverBase, {.platform = options.platform,
                                                              .arch = options.arch,
                                                              .version = options.currentVersion,
                                                              .channel = options.channel});
  if (!address) return address.error();
  auto impl = std::make_unique<Impl>();
  // Formatted before options is moved into the Impl below.
  impl->userAgent =
      fmt::format("User-Agent: OrbikaAgent/{} ({}; {})", options.currentVersion, options.platform, options.arch);
  impl->options = std::move(options);
  impl->events = std::move(events);
  impl->manifestAddress = std::move(*address);
  // Plain new, because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<Updater>(new Updater(std::move(impl)));
}

const std::string& Updater::ManifestAddress() const { return impl_->manifestAddress; }

Result<std::optional<Offer>> Updater::Impl::Fetch(const Context& ctx) {
  std::string url = manifestAddress;
  std::string body;
  // Qualified because the member Fetch hides the free function of the same name. The call
  // overwrites url, so JudgeManifest receives the address that finally answered.
  auto response = update::Fetch(manifestSession, ctx, url, {"Accept: application/json", userAgent},
                                [&body](const platform::HttpBodyChunk& chunk) {
                                  body.append(chunk.bytes);
                                  return Ok();
                                });
  if (!response) return Error::Wrap("endpoint: manifest request", response.error());
  if (response->failure) return Error::Wrap("endpoint: manifest request", *response->failure);
  return JudgeManifest(response->status, body, url,
                       {.platform = options.platform,
                        .arch = options.arch,
                        .version = options.currentVersion,
                        .channel = options.channel});
}

Result<std::optional<Release>> Updater::Check(const Context& ctx) {
  auto offer = impl_->Fetch(ctx);
  if (!offer) {
    if (impl_->events.failed) impl_->events.failed(Stage::kCheck, offer.error().Text());
    return offer.error();
  }
  std::optional<Release> release;
  // Copied out before the offer is moved from below.
  if (*offer) release = (*offer)->release;
  {
    std::lock_guard lock(impl_->mu);
    // A check that finds nothing clears an earlier offer, while a failed check has already
    // returned and leaves it in place. The callbacks come after this block, so they may call back
    // into the updater without a deadlock on mu.
    impl_->offer = std::move(*offer);
  }
  if (release && impl_->events.available) impl_->events.available(*release);
  if (!release && impl_->events.noUpdate) impl_->events.noUpdate();
  return release;
}

Result<std::string> Updater::Impl::DownloadTo(const Context& ctx, const Download& download, PartFile& part) {
  auto hasher = Hasher::Create(download.digestAlgo);
  if (!hasher) return hasher.error();
  Clock& clock = *options.clock;
  std::optional<Clock::MonoTime> lastProgress;
  // Keeps the sink's own reason for stopping. It is tested ahead of the status, truncation and
  // transfer failure, so the more specific error is returned.
  std::optional<Error> refused;
  const auto sink = [&](const platform::HttpBodyChunk& chunk) -> Status {
    if (chunk.status < 200 || chunk.status > 299) return Ok();  // the error's text is not wanted
    // An announced size over the limit stops the transfer before its first byte is written.
    if (chunk.total && *chunk.total > kMaxArtifact) {
      refused = Error::New(fmt::format("updater: artifact of {} bytes is too large", *chunk.total));
      return *refused;
    }
    if (auto s = part.Write(chunk.bytes); !s) {
      refused = s.error();
      return s;
    }
    // Hashed only after the write succeeded, so the digest covers the same bytes as the file.
    hasher->Update(chunk.bytes);
    const auto now = clock.Monotonic();
    // The first chunk always reports. With chunks at 0, 40 and 110 ms, the reports come at 0 and
    // 110. The last chunk gets no special treatment, so the final count reported can be below the
    // total.
    if (events.progress && (!lastProgress || now - *lastProgress >= kProgressInterval)) {
      lastProgress = now;
      events.progress(chunk.received, download.size > 0 ? download.size : chunk.total.value_or(0));
    }
    return Ok();
  };
  std::string url = download.url;
  auto response = update::Fetch(artifactSession, ctx, url, {"Accept: application/octet-stream", userAgent}, sink);
  if (!response) return Error::Wrap("updater: download", response.error());
  if (refused) return *refused;
  if (response->status < 200 || response->status > 299) {
    return Error::New(fmt::format("updater: download failed: HTTP {}", response->status));
  }
  if (response->truncated) return Error::New("updater: artifact is larger than 512 MiB");
  if (response->failure) return Error::Wrap("updater: download", *response->failure);
  return hasher->Finish();
}

std::optional<Failure> Updater::Impl::Verify(const Download& download, const std::string& digest, PartFile& part) {
  // An empty digest gets this far only when a public key is set, because Install refuses it
  // otherwise; the signature check below then decides alone.
  if (!download.digest.empty() && !ConstantTimeEqual(download.digest, digest)) {
    return Failure{Stage::kVerify, Error::New("updater: digest mismatch")};
  }
  if (!options.publicKey) return std::nullopt;
  // ReadFile goes by path rather than through this handle, so buffered bytes must be written out
  // first.
  if (auto s = platform::SyncFile(part.get(), part.path()); !s) return Failure{Stage::kInstall, s.error()};
  // Ed25519 signs the message whole; the file is read back once to check it.
  auto bytes = platform::ReadFile(part.path(), kMaxArtifact);
  if (!bytes) return Failure{Stage::kVerify, Error::Wrap("updater: read artifact", bytes.error())};
  if (!VerifyEd25519(*options.publicKey, *bytes, download.signature)) {
    return Failure{Stage::kVerify, Error::New("updater: signature verification failed")};
  }
  return std::nullopt;
}

std::optional<Failure> Updater::Impl::Install(const Context& ctx, const Download& download, const fs::path& target) {
  // Judged before anything is fetched: what would not verify is not downloaded.
  if (options.publicKey) {
    if (download.signature.empty()) return Failure{Stage::kVerify, Error::New("updater: artifact is not signed")};
    if (download.signatureAlgo != "ed25519") {
      return Failure{Stage::kVerify,
                     Error::New(fmt::format("updater: unsupported signature algorithm {}", download.signatureAlgo))};
    }
  } else {
    if (!download.signature.empty()) {
      return Failure{Stage::kVerify, Error::New("updater: signature requires a public key but none configured")};
    }
    if (download.digest.empty()) return Failure{Stage::kVerify, Error::New("updater: artifact has no digest")};
  }

  const fs::path folder = target.parent_path();
  const std::string stem = "." + PathText(options.executable.filename());
  const ArchiveKind kind = ArchiveKindOf(download.filetype);
  // For "orbika-agent" this is ".orbika-agent.new.part". The name is the same on every run, so
  // only the downloading flag keeps two calls on this updater from writing the same file. Opening
  // it before the request also finds an unwritable folder before anything is transferred.
  PartFile program(folder / (stem + ".new.part"));
  if (auto s = program.Open(); !s) {
    if (IsPermissionError(s.error())) {
      return Failure{Stage::kInstall,
                     Error::Wrap(fmt::format("updater: {} cannot be written", PathText(folder)), ErrManagedInstall())};
    }
    return Failure{Stage::kInstall, Error::Wrap("updater: stage", s.error())};
  }
  std::optional<PartFile> archive;
  if (kind != ArchiveKind::kNone) {
    archive.emplace(folder / (stem + ".download.part"));
    if (auto s = archive->Open(); !s) return Failure{Stage::kInstall, Error::Wrap("updater: stage", s.error())};
  }
  // A plain executable is streamed straight into program. An archive gets its own part file, which
  // is never kept and so is removed on success too.
  PartFile& downloaded = archive ? *archive : program;

  auto digest = DownloadTo(ctx, download, downloaded);
  if (!digest) return Failure{Stage::kDownload, digest.error()};
  // Unpacking waits until the downloaded bytes have passed, so a mismatch ends here and both part
  // files are removed.
  if (auto failure = Verify(download, *digest, downloaded)) return failure;

  if (archive) {
    // Without a public key Verify returns before its sync, and file_size would miss bytes still in
    // the buffer.
    if (std::fflush(archive->get()) != 0) return Failure{Stage::kInstall, Error::FromErrno("write", errno)};
    std::error_code ec;
    const auto size = fs::file_size(archive->path(), ec);
    if (ec) return Failure{Stage::kInstall, Error::FromErrorCode("updater: stat", ec)};
    const auto unpacked =
        ExtractProgram(FileSource(archive->get(), size), kind, PathText(options.executable.filename()), kMaxArtifact,
                       [&program](std::string_view bytes) { return program.Write(bytes); });
    if (!unpacked) return Failure{Stage::kInstall, unpacked.error()};
  }

  std::error_code ec;
  // The new program takes over the running one's permissions, including the execute bit, which a
  // newly created file normally lacks.
  const fs::perms perms = fs::status(options.executable, ec).permissions();
  if (ec) return Failure{Stage::kInstall, Error::FromErrorCode("updater: stat " + PathText(options.executable), ec)};
  if (auto s = program.Keep(target, perms); !s)
    return Failure{Stage::kInstall, Error::Wrap("updater: stage", s.error())};
  return std::nullopt;
}

Status Updater::DownloadAndInstall(const Context& ctx) {
  // exchange returns the previous value. The refused call must return before done exists, or its
  // destructor would clear the flag of the call still running.
  if (impl_->downloading.exchange(true)) return ErrDownloadInProgress();
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{impl_->downloading};

  const fs::path target = StagingPath(impl_->options.executable);
  std::optional<Offer> offer;
  {
    std::lock_guard lock(impl_->mu);
    // Copied, so a Check running meanwhile can replace the offer without disturbing this download.
    // staged is cleared before the file is removed, so Staged does not name a file that this call
    // has deleted.
    offer = impl_->offer;
    impl_->staged.clear();
  }
  RemoveQuietly(target);  // an earlier download's, which a failure must not leave standing
  std::optional<Failure> failure;
  if (!offer) {
    failure = Failure{Stage::kCheck, ErrNoUpdate()};
  } else {
    impl_->options.logger.Printf("updater: downloading {} from {}", offer->release.version, offer->download.url);
    failure = impl_->Install(ctx, offer->download, target);
  }
  if (failure) {
    const std::string& message = failure->error.Text();
    impl_->options.logger.Printf("updater: {} failed: {}", StageName(failure->stage), message);
    if (impl_->events.failed) impl_->events.failed(failure->stage, message);
    return failure->error;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->staged = target;
  }
  impl_->options.logger.Printf("updater: {} staged as {}", offer->release.version, PathText(target));
  // The downloading flag is still set during this callback and during failed, so calling
  // DownloadAndInstall from either returns ErrDownloadInProgress.
  if (impl_->events.ready) impl_->events.ready();
  return Ok();
}

fs::path Updater::Staged() const {
  std::lock_guard lock(impl_->mu);
  return impl_->staged;
}

}  // namespace orbika::update
