// The child process contract where the shared suite is about POSIX: quoting by Windows rules, and the
// job object that kills a program's whole tree.
#include "platform/child_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "../child_process.h"
#include "base/path.h"
#include "guarded.h"
#include "temp_home.h"

namespace orbika::platform {
namespace {

using namespace std::chrono_literals;

// Ends a test that would otherwise hang; never a measurement.
using orbika::testing::Guarded;

// The first argument picks what the helper does; the rest belong to that mode.
ProcessSpec Helper(std::vector<std::string> args) {
  return ProcessSpec{.program = testing::HelperPath(), .args = std::move(args)};
}

TEST(WindowsChildProcessTest, CollectsBothStreamsAndTheExitCode) {
  // The second row shows that a nonzero exit code is a result and not an error of RunProcess, and
  // that silent streams come back as empty strings.
  const struct {
    std::vector<std::string> args;
    std::optional<int> code;
    const char* out;
    const char* err;
  } cases[] = {
      {{"talk", "out", "err", "0"}, 0, "out", "err"},
      {{"talk", "", "", "7"}, 7, "", ""},
  };
  for (const auto& c : cases) {
    auto got = RunProcess(Guarded(), Helper(c.args));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->exitCode, c.code);
    EXPECT_EQ(got->out, c.out);
    EXPECT_EQ(got->err, c.err);
    EXPECT_FALSE(got->interrupted);
  }
}

TEST(WindowsChildProcessTest, ArgumentsArriveAsGivenThroughTheCommandLine) {
  const testing::TempDir dir;
  const auto file = dir.path() / "argv";
  // Blanks, quotes and the backslashes before them are what Windows' quoting rules are about.
  const std::vector<std::string> given = {"", "a b", "\"q\"", "back\\slash", "end\\", "\\\"", "tab\there", "%PATH%"};
  // The helper writes the arguments after the file name into that file, since standard output is
  // not what is checked here. %PATH% must arrive unexpanded, as no command shell may take part.
  std::vector<std::string> args = {"args", PathText(file)};
  args.insert(args.end(), given.begin(), given.end());
  auto got = RunProcess(Guarded(), Helper(args));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->exitCode, 0);
  std::ifstream in(file, std::ios::binary);
  std::string want;
  // A NUL ends each argument, since none can contain one: "" adds a single byte and "a b" adds
  // four. Empty arguments and wrong splits therefore show.
  for (const auto& arg : given) want += arg + '\0';
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), want);
}

TEST(WindowsChildProcessTest, AnEndedContextKillsTheProgram) {
  auto [canceling, cancel] = WithCancel(Context::Background());
  // The 200 ms start here, not at the second case, so the first case uses up part of them.
  auto [expiring, unused] = WithTimeout(Context::Background(), 200ms);
  const struct {
    const char* name;
    Context ctx;
    const Error& want;
  } cases[] = {{"canceled", canceling, ErrCanceled()}, {"deadline", expiring, ErrDeadlineExceeded()}};
  // Cancelled before the first run, so that case covers a context that has already ended when
  // RunProcess is called.
  cancel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunProcess(c.ctx, Helper({"hang"}));
    // Being interrupted is no failure of the call: the result is ok, carries the reason, and has
    // no exit code because the program did not end by itself.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->interrupted);
    EXPECT_TRUE(got->interrupted->Is(c.want)) << got->interrupted->Text();
    EXPECT_EQ(got->exitCode, std::nullopt);
  }
}

TEST(WindowsChildProcessTest, StartFailures) {
  const testing::TempDir dir;
  const auto plain = dir.path() / "plain.exe";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // start is tried. The file exists but is no executable image.
  std::ofstream(plain) << "data";
  // The last row gives the length 3 explicitly, since a string built from the bare literal would
  // stop at the NUL. The expected texts also fix the path form that the errors use.
  const struct {
    ProcessSpec spec;
    std::string error;
  } cases[] = {
      {{.program = dir.path() / "missing.exe"},
       "start " + PathText(dir.path() / "missing.exe") + ": no such file or directory"},
      {{.program = plain}, "start " + PathText(plain) + ": permission denied"},
      {Helper({std::string("a\0b", 3)}),
       "start " + PathText(PathFromText(testing::HelperPath())) + ": argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto got = RunProcess(Guarded(), c.spec);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace orbika::platform
