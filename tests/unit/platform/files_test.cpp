/*
 * Checks reading with a size limit and replacing a file through a temporary one, on real files in
 * a fresh folder for each test. Starting contents are written with plain streams rather than with
 * the writer under test. That writer goes through a sibling named like the target plus ".tmp",
 * which must be gone after a success and after a failed rename alike. The permission checks depend
 * on the process-wide creation mask, which a scoped guard sets and restores.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "temp_home.h"

namespace orbika::platform {
namespace {

namespace fs = std::filesystem;
using orbika::testing::TempDir;

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller goes on.
void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

fs::perms Mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Sets the process's file creation mask for one scope.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
  // whole process, so other threads' new files follow it too.
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(ReadFileTest, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  const fs::path file = dir.path() / "reply.txt";
  const std::string content(40000, 'x');  // more than one read's buffer
  WriteBytes(file, content);

  EXPECT_EQ(ReadFile(file).value(), content);
  EXPECT_EQ(ReadFile(file, content.size()).value(), content);
  // The limit is the largest size allowed: 40000 passes above, 39999 is one byte short. 0 allows
  // no bytes rather than lifting the limit, and an empty file still fits it.
  for (const std::size_t limit : {content.size() - 1, std::size_t{16384}, std::size_t{0}}) {
    const auto tooLarge = ReadFile(file, limit);
    ASSERT_FALSE(tooLarge) << limit;
    EXPECT_TRUE(tooLarge.error().Is(ErrFileTooLarge()));
    EXPECT_EQ(tooLarge.error().Text(), "read " + file.string() + ": file too large");
  }
  WriteBytes(file, "");
  EXPECT_EQ(ReadFile(file, 0).value(), "");
}

TEST(ReadFileTest, MissingFileAndFolderAreDifferentErrors) {
  TempDir dir;
  const auto missing = ReadFile(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  // A folder exists but cannot be read as a file, so a caller that accepts a missing file must not
  // mistake this for one.
  const auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(IsNotFound(folder.error()));
  EXPECT_FALSE(folder.error().Is(ErrFileTooLarge()));
}

TEST(WriteFileAtomicTest, WritesWithThePermissionsAskedForOwnerOnlyByDefault) {
  TempDir dir;
  // Fixed here so that the result does not depend on the mask the test run inherited.
  const UmaskGuard umask(022);
  const fs::path secret = dir.path() / "token";
  const fs::path request = dir.path() / "input.txt";
  WriteBytes(secret, "old");
  fs::permissions(secret, fs::perms::all);  // an older file open to all is replaced, not kept

  ASSERT_TRUE(WriteFileAtomic(secret, "new"));
  ASSERT_TRUE(WriteFileAtomic(request, "1;1250\n", kOwnerOnly | fs::perms::group_read | fs::perms::others_read));

  EXPECT_EQ(ReadFile(secret).value(), "new");
  EXPECT_EQ(Mode(secret), kOwnerOnly);
  EXPECT_EQ(ReadFile(request).value(), "1;1250\n");
  EXPECT_EQ(Mode(request), kOwnerOnly | fs::perms::group_read | fs::perms::others_read);
  EXPECT_FALSE(fs::exists(dir.path() / "token.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / "input.txt.tmp"));
}

TEST(WriteFileAtomicTest, ATemporaryFileLeftOpenToOthersIsNarrowedFirst) {
  TempDir dir;
  const fs::path target = dir.path() / "token";
  // If the stale file's wide permissions were kept, the rename would carry them over to the
  // target.
  WriteBytes(dir.path() / "token.tmp", "left by a crash");
  fs::permissions(dir.path() / "token.tmp", fs::perms::all);

  ASSERT_TRUE(WriteFileAtomic(target, "secret"));
  EXPECT_EQ(ReadFile(target).value(), "secret");
  EXPECT_EQ(Mode(target), kOwnerOnly);
}

TEST(WriteFileAtomicTest, FailureKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory cannot be renamed over.
  const fs::path occupied = dir.path() / "occupied";
  fs::create_directories(occupied / "child");
  const Status renamed = WriteFileAtomic(occupied, "new");
  ASSERT_FALSE(renamed);
  EXPECT_NE(renamed.error().Text().find("rename"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(occupied / "child"));
  EXPECT_FALSE(fs::exists(dir.path() / "occupied.tmp"));

  // A missing folder makes the write itself fail.
  const Status written = WriteFileAtomic(dir.path() / "missing" / "file", "new");
  // The cause has to survive as a not-found error, so that callers can tell it from other write
  // failures.
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsNotFound(written.error())) << written.error().Text();
}

}  // namespace
}  // namespace orbika::platform
