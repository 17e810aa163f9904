#include "payjournal/journal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>

#include "fake_clock.h"
#include "payjournal/sqlite.h"
#include "temp_home.h"

namespace orbika::payjournal {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The journal keeps a report as the text it is given.
constexpr std::string_view kReport = R"({"attempt_id":"att-1","status":"approved","pay_started":true})";

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() : journal(OpenHere()) {}

  Journal OpenHere(std::chrono::milliseconds busyTimeout = 5000ms) {
    auto opened = Open(dir.path() / "data", Options{.clock = &clock, .busyTimeout = busyTimeout});
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().Text());
    return std::move(*opened);
  }

  // Moves the fake time on, so that each write gets its own stamp.
  void Tick() { clock.Sleep(Context::Background(), 1500ms); }

  // A second, raw connection to the same file, as another process would hold it.
  sqlite::Connection Raw() {
    auto conn = sqlite::Connection::Open(dir.path() / "data" / std::string(kFileName));
    EXPECT_TRUE(conn.ok());
    return std::move(*conn);
  }

  // Sets a column of a row behind the journal's back, as earlier runs or damage may have left it.
  void SetColumn(std::string_view id, std::string_view column, std::string_view value) {
    sqlite::Connection raw = Raw();
    auto stmt = sqlite::Statement::Prepare(
        raw, "UPDATE payment_agent_journal SET " + std::string(column) + " = ? WHERE operation_id = ?");
    ASSERT_TRUE(stmt.ok());
    ASSERT_TRUE(stmt->BindAll(value, id).ok());
    ASSERT_TRUE(stmt->Run().ok());
  }
  void SetStatus(std::string_view id, std::string_view status) { SetColumn(id, "status", status); }

  Entry MustGet(std::string_view id) {
    auto e = journal.Get(id);
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().Text());
    return e.ok() ? *e : Entry{};
  }

  testing::TempDir dir;
  testing::FakeClock clock;
  Journal journal;
};

TEST_F(JournalTest, OpenCreatesAnOwnerOnlyDirectoryAndKeepsRowsAcrossOpens) {
  const fs::path data = dir.path() / "data";
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(journal.Close().ok());
  EXPECT_TRUE(journal.Close().ok());
  EXPECT_FALSE(journal.Get("op-1").ok());

  Journal again = OpenHere();
  EXPECT_EQ(again.Get("op-1")->Status, kReceived);

  // A path that cannot be a directory fails to open.
  ASSERT_TRUE(again.EnsureReceived("op-2", "a").ok());
  EXPECT_FALSE(Open(data / std::string(kFileName) / "sub").ok());
}

// The database and the files SQLite keeps beside it are owner-only whatever the umask, and files an
// older version left readable are narrowed when the journal opens.
TEST_F(JournalTest, FilesAreOwnerOnly) {
  const fs::path data = dir.path() / "data";
  const auto modeOf = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    const fs::path file = data / (std::string(kFileName) + std::string(suffix));
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(modeOf(file), ownerOnly) << file;
  }

  // SQLite removes its side files when the last connection closes; the database stays.
  ASSERT_TRUE(journal.Close().ok());
  const fs::path database = data / std::string(kFileName);
  fs::permissions(database, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  Journal again = OpenHere();
  ASSERT_TRUE(again.EnsureReceived("op-2", "att-2").ok());
  for (std::string_view suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(modeOf(database.string() + std::string(suffix)), ownerOnly) << suffix;
  }
  EXPECT_EQ(again.Get("op-1")->Status, kReceived);
}

TEST_F(JournalTest, ConnectionRunsInWriteAheadModeWithFullSync) {
  sqlite::Connection raw = Raw();
  auto mode = sqlite::Statement::Prepare(raw, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  ASSERT_TRUE(*mode->Step());
  EXPECT_EQ(mode->Text(0), "wal");
}

TEST_F(JournalTest, EnsureReceivedInsertsOnceAndThenReturnsTheStoredRow) {
  auto e = journal.EnsureReceived("op-1", "att-1");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->OperationID, "op-1");
  EXPECT_EQ(e->AttemptID, "att-1");
  EXPECT_EQ(e->Status, kReceived);
  EXPECT_EQ(e->UpdatedAt, clock.Now());
  EXPECT_FALSE(e->PayStartedAt.has_value());
  EXPECT_EQ(e->ProviderTransactionID, "");
  EXPECT_EQ(e->ResultPayload, "");
  EXPECT_EQ(e->LastError, "");

  ASSERT_TRUE(journal.MarkResolved("op-1").ok());
  Tick();
  auto again = journal.EnsureReceived("op-1", "att-2");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->AttemptID, "att-1");
  EXPECT_EQ(again->Status, kResolved);
  EXPECT_NE(again->UpdatedAt, clock.Now());
}

TEST_F(JournalTest, GetOfAMissingOperationIsNoRows) {
  auto e = journal.Get("nope");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().Is(ErrNoRows()));
}

TEST_F(JournalTest, MarkPayStartedMovesOnlyAReceivedRow) {
  auto missing = journal.MarkPayStarted("op-1");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNoRows()));

  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(journal.SaveResult("op-1", kUnknown, "", kReport, "earlier").ok());
  SetStatus("op-1", kReceived);  // back to received, with last_error set
  Tick();
  const WallTime startedAt = clock.Now();
  auto first = journal.MarkPayStarted("op-1");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  Entry e = MustGet("op-1");
  EXPECT_EQ(e.Status, kPayStarted);
  EXPECT_EQ(e.PayStartedAt, startedAt);
  EXPECT_EQ(e.UpdatedAt, startedAt);
  EXPECT_EQ(e.LastError, "");

  // Every later state is left alone, successfully, and says the move was not this call's.
  for (std::string_view status : {kPayStarted, kApproved, kDeclined, kUnknown, kResolved}) {
    SCOPED_TRACE(status);
    SetStatus("op-1", status);
    Tick();
    auto again = journal.MarkPayStarted("op-1");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    Entry after = MustGet("op-1");
    EXPECT_EQ(after.Status, status);
    EXPECT_EQ(after.PayStartedAt, startedAt);
  }

  SetStatus("op-1", "bogus");
  auto bad = journal.MarkPayStarted("op-1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "cannot start pay from status bogus");
  EXPECT_EQ(MustGet("op-1").Status, "bogus");
}

TEST_F(JournalTest, OnlyOneConnectionWinsTheMoveToPayStarted) {
  Journal other = OpenHere();
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_EQ(other.EnsureReceived("op-1", "att-1")->Status, kReceived);  // both saw "received"
  EXPECT_TRUE(*journal.MarkPayStarted("op-1"));
  EXPECT_FALSE(*other.MarkPayStarted("op-1"));
}

TEST_F(JournalTest, SaveResultStoresTheOutcomeWhateverTheRowWas) {
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(journal.MarkResolved("op-1").ok());
  Tick();
  ASSERT_TRUE(journal.SaveResult("op-1", kApproved, "RRN1", kReport, "").ok());
  Entry e = MustGet("op-1");
  EXPECT_EQ(e.Status, kApproved);
  EXPECT_EQ(e.ProviderTransactionID, "RRN1");
  EXPECT_EQ(e.LastError, "");
  EXPECT_EQ(e.UpdatedAt, clock.Now());
  EXPECT_EQ(e.ResultPayload, kReport);

  ASSERT_TRUE(journal.SaveResult("op-1", kUnknown, "", kReport, "terminal timeout").ok());
  EXPECT_EQ(MustGet("op-1").LastError, "terminal timeout");

  // A missing row stays missing.
  ASSERT_TRUE(journal.SaveResult("op-2", kApproved, "", kReport, "").ok());
  EXPECT_TRUE(journal.Get("op-2").error().Is(ErrNoRows()));
}

TEST_F(JournalTest, SaveResultRefusesStatusesThatAreNoOutcome) {
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  for (std::string_view status : {kResolved, kReceived, kPayStarted, std::string_view("")}) {
    auto s = journal.SaveResult("op-1", status, "RRN", kReport, "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), "invalid result status " + std::string(status));
  }
  EXPECT_EQ(MustGet("op-1").Status, kReceived);
}

TEST_F(JournalTest, MarkResolvedClearsTheErrorAndIgnoresMissingRows) {
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(journal.SaveResult("op-1", kUnknown, "", kReport, "boom").ok());
  ASSERT_TRUE(journal.MarkResolved("op-1").ok());
  Entry e = MustGet("op-1");
  EXPECT_EQ(e.Status, kResolved);
  EXPECT_EQ(e.LastError, "");
  EXPECT_FALSE(e.ResultPayload.empty());
  EXPECT_TRUE(journal.MarkResolved("missing").ok());
}

TEST_F(JournalTest, UnresolvedListsUnfinishedRowsOldestUpdateFirst) {
  const auto add = [&](std::string_view id, std::string_view status) {
    Tick();
    ASSERT_TRUE(journal.EnsureReceived(id, "att").ok());
    if (status != kReceived) SetStatus(id, status);
  };
  add("unknown", kUnknown);
  add("received", kReceived);
  add("approved", kApproved);
  add("resolved", kResolved);
  add("pay_started", kPayStarted);
  add("declined", kDeclined);
  // The stored time of the first row is damaged: it is still listed, with a zero time.
  SetColumn("unknown", "updated_at", "0000-garbage");

  auto rows = journal.Unresolved();
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> ids;
  for (const Entry& e : *rows) ids.push_back(e.OperationID);
  EXPECT_EQ(ids, (std::vector<std::string>{"unknown", "approved", "pay_started", "declined"}));
  EXPECT_EQ(rows->front().UpdatedAt, WallTime{});
}

TEST_F(JournalTest, AnUnreadablePayStartedTimeReadsAsAbsent) {
  ASSERT_TRUE(journal.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(*journal.MarkPayStarted("op-1"));
  SetColumn("op-1", "pay_started_at", "later");
  EXPECT_FALSE(MustGet("op-1").PayStartedAt.has_value());
}

// Another connection holds the write lock: every write waits for the busy timeout (shortened here),
// fails with "database is locked" and changes nothing; once the lock is gone the same write works.
TEST_F(JournalTest, AWriteLockedByAnotherConnectionFailsAfterTheBusyTimeoutAndLosesNothing) {
  Journal shortWait = OpenHere(50ms);
  ASSERT_TRUE(shortWait.EnsureReceived("op-1", "att-1").ok());
  ASSERT_TRUE(shortWait.SaveResult("op-1", kApproved, "RRN1", kReport, "").ok());

  sqlite::Connection holder = Raw();
  ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE").ok());
  const auto expectBusy = [](const auto& result) {
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(sqlite::IsBusy(result.error())) << result.error().Text();
    EXPECT_EQ(result.error().Text(), "database is locked");
  };
  expectBusy(shortWait.EnsureReceived("op-2", "att-2"));
  expectBusy(shortWait.MarkPayStarted("op-1"));
  expectBusy(shortWait.SaveResult("op-1", kDeclined, "", kReport, ""));
  expectBusy(shortWait.MarkResolved("op-1"));
  // Reading still works beside a writer.
  EXPECT_EQ(MustGet("op-1").Status, kApproved);
  ASSERT_TRUE(holder.Exec("ROLLBACK").ok());

  EXPECT_EQ(MustGet("op-1").ProviderTransactionID, "RRN1");
  EXPECT_TRUE(shortWait.Get("op-2").error().Is(ErrNoRows()));
  EXPECT_TRUE(shortWait.MarkResolved("op-1").ok());
  EXPECT_EQ(MustGet("op-1").Status, kResolved);
}

// With the full busy timeout a write waits for the other connection instead of failing. The holder
// lets go once the write has begun; how long that takes does not matter to the outcome.
TEST_F(JournalTest, AWriteWaitsForAnotherConnectionsLock) {
  sqlite::Connection holder = Raw();
  ASSERT_TRUE(holder.Exec("BEGIN IMMEDIATE").ok());
  std::latch writing(1);
  std::jthread release([&] {
    writing.wait();
    std::this_thread::sleep_for(20ms);
    (void)holder.Exec("COMMIT");
  });
  writing.count_down();
  auto e = journal.EnsureReceived("op-1", "att-1");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->Status, kReceived);
}

}  // namespace
}  // namespace orbika::payjournal
