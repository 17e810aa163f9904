/*
 * Checks the payment adapter that runs an external command line program and reads the outcome from
 * its output and exit code. The first tests cover the steps on their own: splitting the argument
 * template, filling in the request's values, finding the reference number and judging the output.
 * The fixture then runs a real fake program through Pay. Where it matters whether the program ran,
 * it is told to record its arguments in a file, and a missing file means that nothing was started.
 * Time limits pass on the fake clock, so a test has to move it.
 */
#include "payment/cli_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "fake_clock.h"
#include "platform/files.h"
#include "temp_home.h"

namespace orbika::payment {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orbika::testing::FakeClock;
using orbika::testing::TempDir;
using testing::BackgroundCall;
using testing::ErrorText;
using testing::Guarded;
using testing::Sale;
using Args = std::vector<std::string>;

// The build passes the path of the fake program in as a macro.
const std::string kFakeCli = ORBIKA_FAKE_PAY_CLI;

// The arguments the fake program recorded, or nullopt when it never ran.
std::optional<Args> RecordedArgs(const fs::path& file) {
  // The file holds the arguments separated by zero bytes. An argument cannot contain one, so
  // blanks, quotes and line breaks inside arguments come through unchanged.
  auto content = platform::ReadFile(file);
  if (!content) return std::nullopt;
  Args args;
  std::string_view rest = *content;
  while (!rest.empty()) {
    // "a\0b c\0" becomes {"a", "b c"}. Text after the last zero byte still counts as an argument,
    // because substr takes the rest when end is npos.
    const std::size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return args;
}

TEST(SplitCLIArgsTest, SplitsAtBlanksOutsideQuotes) {
  // A double quote only switches blank splitting off or on and is itself dropped, so --name="x y"z
  // stays one argument. An empty pair of quotes yields no argument at all, an unclosed quote runs
  // to the end, and single quotes are ordinary characters. A line break is not a blank here, and a
  // byte that is not valid UTF-8 becomes U+FFFD.
  const struct {
    std::string text;
    Args want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {"\"a b\" c", {"a b", "c"}},
      {"\"\"", {}},
      {"a \"\" b", {"a", "b"}},
      {"--name=\"x y\"z", {"--name=x yz"}},
      {"\"unclosed quote  runs", {"unclosed quote  runs"}},
      {"back\\slash \\\"", {"back\\slash", "\\"}},  // no escape character: the quote opens
      {"'single quoted'", {"'single", "quoted'"}},
      {"\xD0\xBF\xD0\xB8 \"\xE1\x83\x90 b\"", {"\xD0\xBF\xD0\xB8", "\xE1\x83\x90 b"}},
      {"bad\xFF", {"bad\xEF\xBF\xBD"}},
      {"a\nb", {"a\nb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCLIArgs(c.text), c.want) << c.text;
}

TEST(ExpandCLIArgsTest, ReplacesPlaceholdersInsideTheirArguments) {
  // The template is split first and the values go into the finished arguments, which is why a
  // blank or quote in a value cannot create another argument. Each value is inserted once: a
  // currency of "{amount}" stays as it is. Amounts are in cents, so {amount} turns 1250 into
  // "12.50" and 5 into "0.05". An argument that ends up empty is left out, and a blank template
  // means the default one.
  const struct {
    std::string name;
    std::string argTemplate;
    Request request;
    Args want;
  } cases[] = {
      {"default", "  ", Sale(1250), {"/operation=1", "/amount=1250"}},
      {"major units", "--sum {amount} --cur {currency}", Sale(1250, "GEL"), {"--sum", "12.50", "--cur", "GEL"}},
      {"small amount", "{amount}", Sale(5), {"0.05"}},
      {"negative amount", "{amount} {amount_cents}", Sale(-1250), {"-12.50", "-1250"}},
      {"every placeholder", "{action}:{operation_id}:{currency}:{amount_cents}", Sale(1), {"sale:op-1:GEL:1"}},
      {"unknown placeholder kept",
       "{attempt_id} {provider} {amount",
       Sale(),
       {"{attempt_id}", "{provider}", "{amount"}},
      {"one pass", "{currency}", Sale(1, "{amount}"), {"{amount}"}},
      {"quoted placeholder", "\"--cur {currency}\"", Sale(1, "G L"), {"--cur G L"}},
      // A value never splits, quotes or escapes its argument, quoted or not.
      {"blank in value", "--cur {currency}", Sale(1, "G L"), {"--cur", "G L"}},
      {"quotes in value", "--cur {currency} x", Sale(1, "GEL\" \"--evil"), {"--cur", "GEL\" \"--evil", "x"}},
      {"shell text in value", "--cur={currency}", Sale(1, "$(reboot);`id`|x>y&"), {"--cur=$(reboot);`id`|x>y&"}},
      {"empty value", "--cur {currency} x", Sale(1, ""), {"--cur", "x"}},
  };
  for (const auto& c : cases) {
    auto got = expandCLIArgs(c.argTemplate, c.request);
    // The message is built only when the assertion fails, so error() is not called on a successful
    // result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ExpandCLIArgsTest, RefusesValuesThatCouldActAsOptions) {
  // A value is refused when it starts with "-" or "/" or holds a control character. The value
  // itself is judged, not the argument around it, so "/x" is refused even behind "--cur=". The
  // length given for "op\0x" keeps the zero byte and what follows it in the string.
  const struct {
    std::string argTemplate;
    std::string currency;
    std::string operationID;
    std::string error;
  } cases[] = {
      {"{currency}", "-rf", "op", "unsafe currency for program arguments"},
      {"--cur={currency}", "/x", "op", "unsafe currency for program arguments"},
      {"{currency}", "GEL\n--evil", "op", "unsafe currency for program arguments"},
      {"{operation_id}", "GEL", "--config=/tmp/x", "unsafe operation id for program arguments"},
      {"{operation_id}", "GEL", std::string("op\0x", 4), "unsafe operation id for program arguments"},
  };
  for (const auto& c : cases) {
    Request request = Sale(1, c.currency);
    request.OperationID = c.operationID;
    auto got = expandCLIArgs(c.argTemplate, request);
    ASSERT_FALSE(got.ok()) << c.argTemplate;
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // Values that are not used are not judged.
  Request unused = Sale(1, "-x");
  EXPECT_TRUE(expandCLIArgs("{amount}", unused).ok());
}

TEST(FindRRNTest, TakesTheFirstLineThatStartsWithIt) {
  // Case and leading blanks do not matter, but ":" or "=" must follow the name. The first matching
  // line decides even when its value is empty: "Rrn:" followed by "rrn: 2" gives nothing. Blanks
  // inside the value stay, while those around it and the carriage return go.
  const struct {
    std::string output;
    std::string want;
  } cases[] = {
      {"APPROVED\nrrn: 123456", "123456"},
      {"  RRN=abc  \nrrn=def", "abc"},
      {"Rrn:\nrrn: 2", ""},
      {"ref rrn=1\nx rrn:2", ""},
      {"", ""},
      {"rrn 5", ""},
      {"a\r\nRRN: 9 9\r\n", "9 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(findRRN(c.output), c.want) << c.output;
}

TEST(StatusFromCLIOutputTest, IsTheReplyParsersDecisionOrEmpty) {
  // "NOT APPROVED" contains the word for success and must still decline. An empty answer means
  // that the text decides nothing, which leaves the exit code to decide in Pay.
  const struct {
    std::string output;
    std::string want;
  } cases[] = {
      {"APPROVED", "approved"}, {"NOT APPROVED", "declined"}, {"Declined", "declined"},
      {"cancel", "declined"},   {"working...", ""},           {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusFromCLIOutput(c.output), c.want) << c.output;
}

TEST(TestCLITest, ExaminesThePathWithoutStartingIt) {
  TempDir dir;
  // An empty error stands for success. The last path has blanks around it, which must be trimmed
  // before the file is looked up.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {" ", "CLI path required"},
      {(dir.path() / "missing").string(), "stat " + (dir.path() / "missing").string() + ": no such file or directory"},
      {dir.path().string(), "path is a directory"},
      {" " + kFakeCli + " ", ""},
  };
  for (const auto& c : cases) {
    const Status got = TestCLI(c.path);
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.error) << c.path;
  }
}

// The external program is the real fake_pay_cli; the time limit runs on a fake clock, so it never
// passes unless a test moves the time.
class CLIAdapterTest : public ::testing::Test {
 protected:
  // The blanks make every run through this path depend on Pay trimming it.
  CLIAdapterTest() { adapter_.Path = " " + kFakeCli + " "; }

  fs::path argvFile() const { return dir_.path() / "argv"; }
  // The quotes keep the path one argument even if the temporary directory has a blank in its name,
  // and the blank at the end lets a test append more template text.
  std::string recordArgs() const { return "--argv-file \"" + argvFile().string() + "\" "; }

  TempDir dir_;
  FakeClock clock_;
  // Declared after clock_, because it is built from it and must be destroyed first.
  CLIAdapter adapter_{clock_};
};

// The name becomes part of the test's name, where gtest accepts letters, digits and underscores
// only. The arguments are a template, so quotes in them group words before the program sees them.
struct ProgramCase {
  std::string name;
  std::string args;
  std::string status;
  std::string code;
  std::string rrn;
  std::string slip;
};

class CLIProgramTest : public CLIAdapterTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(CLIProgramTest, OutcomeFromOutputAndExitCode) {
  const ProgramCase& c = GetParam();
  adapter_.Args = c.args;

  const Outcome got = adapter_.Pay(Guarded(), Sale());

  EXPECT_FALSE(got.error) << ErrorText(got.error);
  EXPECT_EQ(got.result.Status, c.status);
  EXPECT_EQ(got.result.ResultCode, c.code);
  // The exit code is reported twice, as the result code and as the terminal reference.
  EXPECT_EQ(got.result.TerminalReference, c.code);
  EXPECT_EQ(got.result.ProviderTransactionID, c.rrn);
  EXPECT_EQ(got.result.ProviderReference, "");
  EXPECT_EQ(got.result.ResultMessage, "cli " + c.status);
  EXPECT_EQ(got.result.SlipText, c.slip);
}

// Words in the output come first: DECLINED wins over exit code 0, and APPROVED on standard error
// wins over exit code 3. Without such a word 0 approves, 1 declines and any other code is unknown;
// a program killed by a signal reports -1. Standard error is appended to the slip after an empty
// line, or makes up the whole slip when standard output is empty.
INSTANTIATE_TEST_SUITE_P(
    Programs, CLIProgramTest,
    ::testing::Values(
        ProgramCase{"ApprovedWithReference", "--out APPROVED --out \"Rrn: 445566\"", "approved", "0", "445566",
                    "APPROVED\nRrn: 445566"},
        ProgramCase{"WordWinsOverExitZero", "--out DECLINED", "declined", "0", "", "DECLINED"},
        ProgramCase{"NegativePhraseFirst", "--out \"NOT APPROVED\"", "declined", "0", "", "NOT APPROVED"},
        ProgramCase{"ExitOneDeclines", "--out working --exit 1", "declined", "1", "", "working"},
        ProgramCase{"OtherExitIsUnknown", "--exit 2", "unknown", "2", "", ""},
        ProgramCase{"ExitZeroApproves", "--out \"rrn=77\"", "approved", "0", "77", "rrn=77"},
        ProgramCase{"ReferenceOnlyAtLineStart", "--out \"ref rrn=1\" --out OK", "approved", "0", "", "ref rrn=1\nOK"},
        ProgramCase{"StandardErrorCounts", "--out receipt --err APPROVED --exit 3", "approved", "3", "",
                    "receipt\n\nAPPROVED"},
        ProgramCase{"OnlyStandardError", "--err \"card error\" --exit 1", "declined", "1", "", "card error"},
        ProgramCase{"KilledBySignal", "--out started --kill-self", "unknown", "-1", "", "started"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CLIAdapterTest, ArgumentsArriveLiterallyAndNoShellRuns) {
  // A shell would create this file from the "$(touch" or the "; touch" text, in the template or in
  // the operation id.
  const fs::path marker = dir_.path() / "injected";
  adapter_.Args = recordArgs() + "\"a  b\" 'single' $(touch " + marker.string() + ") ; touch " + marker.string() +
                  " | & > < * ? ~ $HOME `id` --cur {currency} --op={operation_id}";
  // If the value were filled in before the template is split, its quotes would set --exit apart
  // and the program would end with 9, which is no approval.
  Request request = Sale(1250, "GEL\" --exit \"9");
  request.OperationID = "op; touch " + marker.string();

  const Outcome got = adapter_.Pay(Guarded(), request);

  EXPECT_EQ(got.result.Status, "approved") << ErrorText(got.error);  // exit 0: "--exit" never stood alone
  // The arguments as the program received them: the template's double quotes are gone, and
  // everything a shell would expand or act on is still plain text.
  const Args want = {"--argv-file",
                     argvFile().string(),
                     "a  b",
                     "'single'",
                     "$(touch",
                     marker.string() + ")",
                     ";",
                     "touch",
                     marker.string(),
                     "|",
                     "&",
                     ">",
                     "<",
                     "*",
                     "?",
                     "~",
                     "$HOME",
                     "`id`",
                     "--cur",
                     "GEL\" --exit \"9",
                     "--op=op; touch " + marker.string()};
  EXPECT_EQ(RecordedArgs(argvFile()), want);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(CLIAdapterTest, DefaultTemplate) {
  adapter_.Args = "";
  // The default arguments tell the fake program nothing to do, so it only has to be run to be seen;
  // its exit code 0 approves.
  EXPECT_EQ(adapter_.Pay(Guarded(), Sale(1250)).result.Status, "approved");
  // The default template has no option that records arguments, so its expansion is compared
  // directly.
  auto args = expandCLIArgs(adapter_.Args, Sale(1250));
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(*args, (Args{"/operation=1", "/amount=1250"}));
}

TEST_F(CLIAdapterTest, UnsafeValueStartsNothing) {
  adapter_.Args = recordArgs() + "{currency}";
  const Outcome got = adapter_.Pay(Guarded(), Sale(1, "--exit=0"));
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "CLI_ERROR");
  EXPECT_EQ(got.result.ResultMessage, "unsafe currency for program arguments");
  EXPECT_EQ(ErrorText(got.error), got.result.ResultMessage);
  // The refusal comes before the start: a run would have written this file, since the recording
  // option precedes the refused value.
  EXPECT_EQ(RecordedArgs(argvFile()), std::nullopt);
}

TEST_F(CLIAdapterTest, KilledAtTheTimeLimit) {
  // Zero and negative timeouts fall back to 120 seconds; a positive one is used as given.
  const struct {
    std::chrono::milliseconds timeout;
    std::chrono::nanoseconds limit;
  } cases[] = {{0ms, 120s}, {-5ms, 120s}, {30s, 30s}};
  for (const auto& c : cases) {
    // A new clock for each case, so that its list of deadlines holds this call's limit alone.
    FakeClock clock;
    CLIAdapter adapter(clock);
    adapter.Path = adapter_.Path;
    adapter.Timeout = c.timeout;
    adapter.Args = "--out started --hang";

    // Pay blocks until the program ends, so it runs on another thread while the test moves the
    // time. The call is declared last and therefore joins its thread before the adapter and the
    // clock are destroyed.
    BackgroundCall call([&] { return adapter.Pay(Guarded(), Sale()); });
    // The limit has to be registered before the time moves. Advancing earlier would put the
    // deadline after the new time, and the hanging program would not be stopped by it.
    ASSERT_TRUE(clock.WaitForDeadlines(1, Guarded()));
    EXPECT_EQ(clock.Deadlines(), (std::vector<std::chrono::nanoseconds>{c.limit}));
    clock.Advance(c.limit);

    const Outcome& got = call.Get();
    EXPECT_EQ(got.result.Status, "unknown");
    EXPECT_EQ(got.result.ResultCode, "TIMEOUT");
    EXPECT_EQ(got.result.ResultMessage, "CLI timeout");
    EXPECT_EQ(ErrorText(got.error), "cli timeout");
  }
}

TEST_F(CLIAdapterTest, CallerDeadlinePassedIsATimeoutAndStartsNothing) {
  adapter_.Args = recordArgs() + "--hang";
  // A timeout of zero has already passed when Pay is called. The outcome is the same as for the
  // adapter's own limit, but no program is started.
  auto [ctx, cancel] = WithTimeout(Guarded(), 0s);

  const Outcome got = adapter_.Pay(ctx, Sale());

  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "TIMEOUT");
  EXPECT_EQ(ErrorText(got.error), "cli timeout");
  EXPECT_EQ(RecordedArgs(argvFile()), std::nullopt);
}

TEST_F(CLIAdapterTest, CancelledBeforeStartRunsNothing) {
  adapter_.Args = recordArgs();
  auto [ctx, cancel] = WithCancel(Guarded());
  cancel();

  const Outcome got = adapter_.Pay(ctx, Sale());

  EXPECT_EQ(got.result.Status, "unknown");
  // Cancelling is kept apart from running out of time: the code is CLI_ERROR, not TIMEOUT, and the
  // error is still recognisable as ErrCanceled.
  EXPECT_EQ(got.result.ResultCode, "CLI_ERROR");
  EXPECT_EQ(got.result.ResultMessage, "context canceled");
  EXPECT_TRUE(got.error && got.error->Is(ErrCanceled()));
  EXPECT_EQ(RecordedArgs(argvFile()), std::nullopt);
}

TEST_F(CLIAdapterTest, CancelledWhileRunningKillsTheProgram) {
  adapter_.Args = "--hang";
  auto [ctx, cancel] = WithCancel(Guarded());
  // The init capture gives the thread its own copy of the context instead of a reference to the
  // structured binding.
  BackgroundCall call([&, ctx = ctx] { return adapter_.Pay(ctx, Sale()); });
  // Once the limit is registered the call is past its check for an early cancel, so this is not
  // the case of the previous test again.
  ASSERT_TRUE(clock_.WaitForDeadlines(1, Guarded()));  // the time limit runs
  cancel();

  const Outcome& got = call.Get();
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "CLI_ERROR");
  EXPECT_TRUE(got.error && got.error->Is(ErrCanceled())) << ErrorText(got.error);
}

TEST_F(CLIAdapterTest, ProgramMissingOrUnusable) {
  const fs::path plain = dir_.path() / "plain.txt";
  // The file is created without execute permission, so it is found but cannot be started. That
  // gives CLI_ERROR, whereas a path that is blank or does not exist gives NO_CLI.
  std::ofstream(plain) << "not a program";
  const struct {
    std::string path;
    std::string code;
    std::string message;
    bool notConfigured;
  } cases[] = {
      {"  ", "NO_CLI", "CLI path not set", true},
      {(dir_.path() / "missing").string(), "NO_CLI",
       "stat " + (dir_.path() / "missing").string() + ": no such file or directory", false},
      {plain.string(), "CLI_ERROR", "start " + plain.string() + ": permission denied", false},
  };
  for (const auto& c : cases) {
    adapter_.Path = c.path;
    const Outcome got = adapter_.Pay(Guarded(), Sale());
    EXPECT_EQ(got.result.Status, "unknown") << c.path;
    EXPECT_EQ(got.result.ResultCode, c.code) << c.path;
    EXPECT_EQ(got.result.ResultMessage, c.message) << c.path;
    ASSERT_TRUE(got.error) << c.path;
    // Only the blank path counts as not configured; a wrong path is an ordinary error.
    EXPECT_EQ(got.error->Is(ErrNotConfigured()), c.notConfigured) << c.path;
  }
}

TEST_F(CLIAdapterTest, GetStatusRunsNothing) {
  // With the recording option set, a program started by GetStatus would leave its argument file
  // behind.
  adapter_.Args = recordArgs();
  const Outcome got = adapter_.GetStatus(Guarded(), Sale());
  // Having no status query is not an error: the status is unknown, and the code says why.
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.result.Status, "unknown");
  EXPECT_EQ(got.result.ResultCode, "NO_STATUS");
  EXPECT_EQ(got.result.ResultMessage, "CLI has no GetStatus — result was final");
  EXPECT_EQ(RecordedArgs(argvFile()), std::nullopt);
}

}  // namespace
}  // namespace orbika::payment
