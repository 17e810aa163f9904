#include "payment/file_exchange.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "payment/reply_parse.h"
#include "platform/files.h"

namespace orbika::payment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDefaultExchangeTimeout = 120s;
constexpr auto kPollInterval = 200ms;
// A reply is taken only when its length is the same this long after the first read, so that one
// still being written is not cut short.
constexpr auto kSettleTime = 150ms;
// No terminal software writes a reply this large; a file that is must not fill the memory.
constexpr std::size_t kMaxReplySize = std::size_t{1} << 20;

// Terminal software may run as another user, so the request is readable by everyone (0644).
const fs::perms kRequestPerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

Outcome Cancelled(const Context& ctx) {
  return {Unknown("CANCELLED", "payment cancelled"), ctx.Err().value_or(ErrCanceled())};
}

// A path without separators at its end, so that its last element is its file name.
fs::path WithoutTrailingSeparators(fs::path p) {
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

bool IsDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

struct ReplyFile {
  enum class State { kMissing, kTooLarge, kRead } state = State::kMissing;
  std::string content;
};

// A reply file's bytes; missing also when it cannot be read at all (not there yet, a directory).
ReplyFile ReadReply(const fs::path& path) {
  auto content = platform::ReadFile(path, kMaxReplySize);
  if (content) return {ReplyFile::State::kRead, std::move(*content)};
  if (content.error().Is(platform::ErrFileTooLarge())) return {ReplyFile::State::kTooLarge, {}};
  return {};
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// The first reply file in `dir` that can be read and is not blank, of the names `Pay` reads.
std::optional<std::string> FirstReply(const fs::path& dir) {
  for (std::string_view name : kExchangeReplyNames) {
    ReplyFile reply = ReadReply(dir / name);
    if (reply.state == ReplyFile::State::kRead && !Blank(reply.content)) return std::move(reply.content);
  }
  return std::nullopt;
}

// Replaces input.txt in one step: terminal software that watches the folder sees no request or the
// whole line, never a part of it (a cut "1;1250" would be a different amount).
Status WriteRequest(const fs::path& dir, std::string_view line) {
  return platform::WriteFileAtomic(dir / "input.txt", line, kRequestPerms);
}

// Removes every reply the adapter would read, so that only a reply written for the coming request
// can be taken for it. A reply that cannot be removed stops the payment before the request is
// written: the terminal has not been asked, and no old answer can be read as a new one.
Status ClearReplies(const fs::path& dir) {
  for (std::string_view name : kExchangeReplyNames) {
    const fs::path path = dir / name;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error::FromErrorCode("remove " + PathText(path), ec);
  }
  return Ok();
}

Status CreateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::FromErrorCode("mkdir " + PathText(dir), ec);
  return Ok();
}

}  // namespace

fs::path FileExchangeAdapter::inDir() const {
  const std::string_view root = TrimSpace(Root);
  if (root.empty()) return {};
  const fs::path base = PathFromText(root);
  return IsDirectory(base / "In") ? base / "In" : base;
}

fs::path FileExchangeAdapter::outDir() const {
  const std::string_view root = TrimSpace(Root);
  if (root.empty()) return {};
  const fs::path base = PathFromText(root);
  if (IsDirectory(base / "Out")) return base / "Out";
  const fs::path in = WithoutTrailingSeparators(inDir());
  if (EqualFoldASCII(PathText(in.filename()), "In")) return in.parent_path() / "Out";
  return base;
}

fs::path FileExchangeAdapter::pendingFile() const { return PathFromText(TrimSpace(Root)) / kPendingRequestFile; }

std::optional<PendingRequest> FileExchangeAdapter::settle() {
  const std::optional<PendingRequest> pending = ReadPendingRequest(pendingFile());
  if (!pending) return std::nullopt;
  const std::string who = pending->operationID.empty() ? std::string("(unreadable record)") : pending->operationID;
  const auto done = [&](std::string_view why) {
    Logger.Printf("payment {} {}", who, why);
    (void)RemovePendingRequest(pendingFile());
    return std::nullopt;
  };

  // Not taken yet: withdrawn, it can never be charged.
  const fs::path input = inDir() / "input.txt";
  if (auto untaken = platform::ReadFile(input); untaken && (pending->line.empty() || *untaken == pending->line)) {
    std::error_code ec;
    if (fs::remove(input, ec)) return done("request withdrawn: the terminal software never took it");
    Logger.Printf("payment {} request cannot be withdrawn: {}", who, ec.message());
    return pending;
  }
  if (auto reply = FirstReply(outDir())) {
    const TerminalResult late = parseFileExchangeOutput(*reply, Request{.OperationID = who});
    return done(fmt::format("late reply from the terminal software set aside: status {}, code {}, reference {}",
                            late.Status, Quote(late.ResultCode), Quote(late.ProviderTransactionID)));
  }
  if (clock_.Now() - pending->since >= kLateReplyWait) {
    return done(fmt::format("no reply from the terminal software within {} minutes; the exchange is free again",
                            kLateReplyWait.count()));
  }
  return pending;
}

void FileExchangeAdapter::abandon(PendingRequest pending) {
  // The wait for a late reply counts from the end of the payment, not from its request.
  pending.since = clock_.Now();
  (void)WritePendingRequest(pendingFile(), pending);
  (void)settle();
}

void FileExchangeAdapter::Settle() {
  if (TrimSpace(Root).empty()) return;
  (void)settle();
}

Outcome FileExchangeAdapter::GetStatus(const Context&, const Request& request) {
  if (TrimSpace(Root).empty()) return {Unknown("NO_PATH", "exchange folder not set"), std::nullopt};
  // A reply is this operation's only while its request is the one recorded.
  const auto pending = ReadPendingRequest(pendingFile());
  if (pending && pending->operationID == request.OperationID) {
    for (std::string_view name : kExchangeReplyNames) {
      if (name == "check.txt") continue;  // not among the files a status question reads
      const ReplyFile reply = ReadReply(outDir() / name);
      if (reply.state == ReplyFile::State::kRead && !Blank(reply.content)) {
        return {parseFileExchangeOutput(reply.content, request), std::nullopt};
      }
    }
  }
  return {Unknown("NO_OUTPUT", "no output file yet"), std::nullopt};
}

Outcome FileExchangeAdapter::Pay(const Context& ctx, const Request& request) {
  if (TrimSpace(Root).empty()) return {Unknown("NO_PATH", "exchange folder not set"), ErrNotConfigured()};
  // A payment given up before it began writes no request.
  if (ctx.Done()) return Cancelled(ctx);
  const fs::path in = inDir();
  const fs::path out = outDir();
  for (const fs::path& dir : {in, out}) {
    if (auto created = CreateFolder(dir); !created) return Failed("IO", created.error());
  }
  if (const auto busy = settle()) {
    return {NotStarted("EXCHANGE_BUSY", "terminal software is still busy with an earlier payment"),
            Error::New(fmt::format("file exchange busy with operation {}", busy->operationID))};
  }
  if (auto cleared = ClearReplies(out); !cleared) return Failed("IO", cleared.error());
  const std::string_view opCode = TrimSpace(OpCode);
  const PendingRequest pending{
      .operationID = request.OperationID,
      .line = fmt::format("{};{}\n", opCode.empty() ? "1" : opCode, request.AmountCents),
      .since = clock_.Now(),
  };
  if (auto recorded = WritePendingRequest(pendingFile(), pending); !recorded) return Failed("IO", recorded.error());
  if (auto written = WriteRequest(in, pending.line); !written) {
    (void)RemovePendingRequest(pendingFile());
    return Failed("IO", written.error());
  }

  const auto deadline = clock_.Monotonic() + (Timeout > 0ms ? Timeout : kDefaultExchangeTimeout);
  const auto replied = [&](Outcome outcome) {
    (void)RemovePendingRequest(pendingFile());
    return outcome;
  };
  const auto unanswered = [&](Outcome outcome) {
    abandon(pending);
    return outcome;
  };
  for (;;) {
    if (ctx.Done()) return unanswered(Cancelled(ctx));
    if (clock_.Monotonic() > deadline) {
      return unanswered(
          {Unknown("TIMEOUT", "no response from terminal software"), Error::New("file exchange timeout")});
    }
    for (std::string_view name : kExchangeReplyNames) {
      const fs::path path = out / name;
      const ReplyFile first = ReadReply(path);
      if (first.state == ReplyFile::State::kTooLarge) {
        return replied(Failed("IO", Error::New("reply file too large: " + PathText(path))));
      }
      if (first.state != ReplyFile::State::kRead || Blank(first.content)) continue;
      if (!clock_.Sleep(ctx, kSettleTime)) return unanswered(Cancelled(ctx));
      const ReplyFile second = ReadReply(path);
      if (second.state == ReplyFile::State::kRead && second.content.size() == first.content.size()) {
        return replied({parseFileExchangeOutput(second.content, request), std::nullopt});
      }
    }
    if (!clock_.Sleep(ctx, kPollInterval)) return unanswered(Cancelled(ctx));
  }
}

Status TestFileExchange(std::string_view folder) {
  const std::string trimmed(TrimSpace(folder));
  if (trimmed.empty()) return Error::New("exchange folder required");
  const fs::path dir = PathFromText(trimmed);
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (ec) return Error::FromErrorCode("stat " + trimmed, ec);
  if (!fs::is_directory(status)) return Error::New("not a directory");
  const fs::path probe = dir / ".orbika_write_test";
  if (auto written = platform::WriteFileDurably(probe, "ok", kRequestPerms); !written) return written;
  fs::remove(probe, ec);  // a probe that stays behind is harmless
  return Ok();
}

}  // namespace orbika::payment
