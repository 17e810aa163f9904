// orbika-receipt as a real process on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "platform/files.h"
#include "render/receipt.h"
#include "temp_home.h"

// POSIX leaves this declaration to the program. runTool passes it on, so the tool inherits the
// test's environment.
extern char** environ;

namespace orbika::render {
namespace {

// exitCode stays -1 when the tool could not be started or was ended by a signal, which no expected
// exit code matches.
struct ToolRun {
  int exitCode = -1;
  std::string err;
};

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// a tool run can read it.
void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs orbika-receipt with `args`, standard input from `stdinPath`, standard error collected.
ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::string& stdinPath = "/dev/null") {
  const std::string errPath = (dir / "stderr.txt").string();
  std::vector<std::string> argv = {ORBIKA_RECEIPT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // posix_spawn wants mutable, null-terminated strings and a null pointer at the end of the list.
  // The pointers go into argv's own strings, so argv must not change or go away before the spawn.
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both opens happen in the child, so the test's own standard input and error are untouched.
  // O_TRUNC drops the messages of an earlier run in the same directory.
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ToolRun run;
  if (rc != 0) return run;
  int status = 0;
  // The wait also makes the error file complete before it is read below.
  waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto err = platform::ReadFile(errPath);
  run.err = err ? *err : "";
  return run;
}

struct Grey {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Reads a PNG as 8-bit grey through libpng's simplified interface; a failure gives width and
// height 0 and no pixels. The format has to be set between the two read calls, because the buffer
// size and the conversion both follow from it. With one byte a pixel the size is width * height.
Grey readPNG(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Grey out;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return out;
  image.format = PNG_FORMAT_GRAY;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return Grey{};
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

const std::string kDoc =
    R"({"v":1,"cut":true,"blocks":[{"t":"text","text":"Orbika ქართული Кириллица","align":"center","bold":true},)"
    R"({"t":"sep"},{"t":"row","left":"Total","right":"10.00"}]})";

TEST(ReceiptToolTest, WritesThePictureAndThePrinterBytes) {
  testing::TempDir dir;
  writeFile(dir.path() / "doc.json", kDoc);
  // The first case names no paper and expects the 80 mm result, which pins the default. In the
  // last case the document argument is "-" and the file is fed through standard input instead.
  struct Case {
    std::vector<std::string> paper;
    int paperMM;
    int width;
    bool fromStdin;
  } cases[] = {
      {{}, 80, 576, false},
      {{"--paper", "58"}, 58, 384, false},
      {{"--paper", "80"}, 80, 576, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.paper;
    args.insert(args.end(),
                {"--png", (dir.path() / "out.png").string(), "--escpos", (dir.path() / "out.bin").string()});
    args.push_back(c.fromStdin ? "-" : (dir.path() / "doc.json").string());
    const ToolRun run = runTool(args, dir.path(), c.fromStdin ? (dir.path() / "doc.json").string() : "/dev/null");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");

    const auto wantEscpos = PrepareReceipt(kDoc, c.paperMM);
    ASSERT_TRUE(wantEscpos);
    auto escpos = platform::ReadFile(dir.path() / "out.bin");
    ASSERT_TRUE(escpos);
    EXPECT_EQ(*escpos, *wantEscpos);
    // The PNG is compared with Render's own grey levels, so a picture reduced to black and white
    // dots would fail wherever the text has grey edges.
    const auto wantPicture = Render(*LoadDocument(kDoc), c.width);
    ASSERT_TRUE(wantPicture);
    const Grey png = readPNG(dir.path() / "out.png");
    EXPECT_EQ(png.width, c.width);
    EXPECT_EQ(png.height, wantPicture->height());
    EXPECT_TRUE(std::ranges::equal(png.pixels, wantPicture->bytes()));
  }
}

TEST(ReceiptToolTest, WritesOnlyWhatIsAskedFor) {
  testing::TempDir dir;
  writeFile(dir.path() / "doc.json", kDoc);
  // Asked for nothing, it checks the document and says that it wrote nothing.
  const ToolRun run = runTool({(dir.path() / "doc.json").string()}, dir.path());
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.err.find("the document is good"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("nothing written: give --png FILE or --escpos FILE"), std::string::npos) << run.err;
  const ToolRun png =
      runTool({"--png", (dir.path() / "only.png").string(), (dir.path() / "doc.json").string()}, dir.path());
  EXPECT_EQ(png.exitCode, 0) << png.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "only.png"));
  // A fresh directory and a run without --escpos: the name used for printer bytes in the test
  // above must not appear by itself.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.bin"));
}

TEST(ReceiptToolTest, PipelineErrorsExitOne) {
  testing::TempDir dir;
  // 400 blocks of 499 wide letters. At 31 rows a line, four lines a block would already make 400 *
  // 4 * 31 = 49,600 rows, past the layout's limit of 40,000.
  std::string tall = R"({"v":1,"blocks":[)";
  for (int i = 0; i < 400; ++i)
    tall += std::string(i ? "," : "") + R"({"t":"text","text":")" + std::string(499, 'W') + "\"}";
  tall += "]}";
  // The whole error output is compared, final newline included, so the tool may print nothing
  // else. The document of spaces is one byte over kMaxDocumentBytes and has to fail on its size,
  // not as bad JSON.
  struct Case {
    std::string doc;
    std::string err;
  } cases[] = {
      {R"({"v":2})", "unsupported document version 2\n"},
      {R"({"v":1,"blocks":[{"t":"Text"}]})", "block 0: unknown type \"Text\"\n"},
      {R"({"v":"1"})", "bad document: field v: cannot unmarshal string into integer\n"},
      {std::string(kMaxDocumentBytes + 1, ' '), "document too large\n"},
      {R"({"v":1,"blocks":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       "bad document: json nested deeper than 128 levels\n"},
      {tall, "document is too long\n"},
  };
  for (const auto& c : cases) {
    writeFile(dir.path() / "doc.json", c.doc);
    // The cases share this name, so a picture written by one failing run would also fail the cases
    // after it.
    const std::string png = (dir.path() / "bad.png").string();
    const ToolRun run = runTool({"--png", png, (dir.path() / "doc.json").string()}, dir.path());
    EXPECT_EQ(run.exitCode, 1) << c.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(png));
  }
  const ToolRun missing = runTool({(dir.path() / "none.json").string()}, dir.path());
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("none.json"), std::string::npos) << missing.err;

  // A directory can be opened for reading on Linux, so this case needs a message of its own, apart
  // from that of a missing file.
  const ToolRun folder = runTool({dir.path().string()}, dir.path());
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.err, "read " + dir.path().string() + ": is a directory\n");

  writeFile(dir.path() / "doc.json", kDoc);
  const ToolRun unwritable =
      runTool({"--png", "/nonexistent/dir/x.png", (dir.path() / "doc.json").string()}, dir.path());
  EXPECT_EQ(unwritable.exitCode, 1);
  EXPECT_NE(unwritable.err.find("/nonexistent/dir/x.png"), std::string::npos) << unwritable.err;
}

TEST(ReceiptToolTest, UsageErrorsExitTwo) {
  testing::TempDir dir;
  writeFile(dir.path() / "doc.json", kDoc);
  const std::string doc = (dir.path() / "doc.json").string();
  // In order: no document, an unknown paper width, two options without a value, an empty file
  // name, an unknown option and two documents. The document itself is good, so exit code 2 can
  // come from the arguments alone, while 1 stands for failures in the pipeline or on files.
  const std::vector<std::string> cases[] = {
      {}, {"--paper", "76", doc}, {"--paper"}, {"--png"}, {"--escpos", "", doc}, {"--colour", doc}, {doc, doc},
  };
  for (const auto& args : cases) {
    const ToolRun run = runTool(args, dir.path());
    EXPECT_EQ(run.exitCode, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("usage: orbika-receipt"), std::string::npos);
  }
}

}  // namespace
}  // namespace orbika::render
