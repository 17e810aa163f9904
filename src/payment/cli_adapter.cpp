#include "payment/cli_adapter.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "payment/reply_parse.h"
#include "platform/child_process.h"

namespace orbika::payment {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultProgramTimeout = 120s;

// "12.50" for 1250; the sign goes in front, never into the cents.
std::string MajorUnits(std::int64_t cents) {
  const bool negative = cents < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  return fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

// A value from the service that stands alone in an argument could be taken for an option by the
// program; a control character has no business in a currency or an id.
bool SafeArgumentValue(std::string_view value) {
  if (!value.empty() && (value.front() == '-' || value.front() == '/')) return false;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

struct Placeholder {
  std::string_view name;
  std::string value;
};

// The one pass that both splits and expands: quotes and blanks are only recognised in the
// template's own text, and a placeholder's value is appended to the current argument as it is.
std::vector<std::string> SplitExpanding(std::string_view text, std::span<const Placeholder> placeholders) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  const auto finish = [&] {
    if (!current.empty()) args.push_back(std::move(current));
    current.clear();
  };
  while (!text.empty()) {
    const Placeholder* found = nullptr;
    if (text.front() == '{') {
      for (const Placeholder& p : placeholders) {
        if (text.starts_with(p.name)) found = &p;
      }
    }
    if (found != nullptr) {
      current += found->value;
      text.remove_prefix(found->name.size());
      continue;
    }
    const utf8::Rune rune = utf8::Decode(text);
    if (rune.value == '"') {
      quoted = !quoted;
    } else if ((rune.value == ' ' || rune.value == '\t') && !quoted) {
      finish();
    } else if (rune.value == utf8::kReplacement) {
      utf8::Append(current, rune.value);  // an invalid byte reads as U+FFFD, as every text does
    } else {
      current.append(text.substr(0, static_cast<std::size_t>(rune.size)));
    }
    text.remove_prefix(static_cast<std::size_t>(rune.size));
  }
  finish();
  return args;
}

// Fails with the system's error when `path` cannot be examined (missing, unreachable).
Status Examine(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::status(PathFromText(path), ec)) && !ec) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (ec) return Error::FromErrorCode("stat " + path, ec);
  return Ok();
}

// The program did not end by itself: its time limit or the caller's deadline passed, or the
// caller gave up.
Outcome Interrupted(const Error& why, const std::string& output) {
  if (why.Is(ErrDeadlineExceeded())) {
    return {Unknown("TIMEOUT", "CLI timeout", output), Error::New("cli timeout")};
  }
  return {Unknown("CLI_ERROR", why.Text(), output), why};
}

bool UsesPlaceholder(std::string_view argTemplate, std::string_view name) {
  return argTemplate.find(name) != std::string_view::npos;
}

}  // namespace

std::vector<std::string> splitCLIArgs(std::string_view text) { return SplitExpanding(text, {}); }

Result<std::vector<std::string>> expandCLIArgs(std::string_view argTemplate, const Request& request) {
  argTemplate = TrimSpace(argTemplate);
  if (argTemplate.empty()) argTemplate = kDefaultCLIArgs;
  const std::array<Placeholder, 5> placeholders = {{
      {"{amount_cents}", std::to_string(request.AmountCents)},
      {"{amount}", MajorUnits(request.AmountCents)},
      {"{action}", "sale"},
      {"{currency}", request.Currency},
      {"{operation_id}", request.OperationID},
  }};
  if (UsesPlaceholder(argTemplate, "{currency}") && !SafeArgumentValue(request.Currency)) {
    return Error::New("unsafe currency for program arguments");
  }
  if (UsesPlaceholder(argTemplate, "{operation_id}") && !SafeArgumentValue(request.OperationID)) {
    return Error::New("unsafe operation id for program arguments");
  }
  return SplitExpanding(argTemplate, placeholders);
}

std::string findRRN(std::string_view output) {
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string_view line = TrimSpace(output.substr(start, end - start));
    const std::string lower = ToLowerASCII(line.substr(0, 4));
    if (lower == "rrn=" || lower == "rrn:") return std::string(TrimSpace(line.substr(4)));
    start = end + 1;
  }
  return {};
}

std::string StatusFromCLIOutput(std::string_view output) {
  TerminalResult parsed = ParseTerminalReply(output, "");
  return parsed.Status == "unknown" ? std::string() : parsed.Status;
}

Status TestCLI(std::string_view path) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return Error::New("CLI path required");
  std::error_code ec;
  const auto status = std::filesystem::status(trimmed, ec);
  if (ec) return Error::FromErrorCode("stat " + trimmed, ec);
  if (std::filesystem::is_directory(status)) return Error::New("path is a directory");
  return Ok();
}

Outcome CLIAdapter::GetStatus(const Context&, const Request&) {
  return {Unknown("NO_STATUS", "CLI has no GetStatus — result was final"), std::nullopt};
}

Outcome CLIAdapter::Pay(const Context& ctx, const Request& request) {
  const std::string path(TrimSpace(Path));
  if (path.empty()) return {Unknown("NO_CLI", "CLI path not set"), ErrNotConfigured()};
  if (auto examined = Examine(path); !examined) return {Unknown("NO_CLI", examined.error().Text()), examined.error()};
  auto args = expandCLIArgs(Args, request);
  if (!args) return {Unknown("CLI_ERROR", args.error().Text()), args.error()};
  // A payment that was given up before it began must not start a program that may charge a card
  // before it is killed.
  if (auto ended = ctx.Err()) return Interrupted(*ended, "");

  const Context limited = WithTimeout(ctx, clock_, Timeout > 0ms ? Timeout : kDefaultProgramTimeout).first;
  auto run =
      platform::RunProcess(limited, platform::ProcessSpec{.program = PathFromText(path), .args = std::move(*args)});
  if (!run) return {Unknown("CLI_ERROR", run.error().Text()), run.error()};

  const std::string output(TrimSpace(run->out + "\n" + run->err));
  if (run->interrupted) return Interrupted(*run->interrupted, output);

  const int exitCode = run->exitCode.value_or(-1);
  const std::string fallback = exitCode == 0 ? "approved" : exitCode == 1 ? "declined" : "unknown";
  const std::string said = StatusFromCLIOutput(output);
  const std::string code = std::to_string(exitCode);
  TerminalResult result;
  result.Status = said.empty() ? fallback : said;
  result.ProviderTransactionID = findRRN(output);
  result.TerminalReference = code;
  result.ResultCode = code;
  result.ResultMessage = "cli " + result.Status;
  result.SlipText = output;
  return {std::move(result), std::nullopt};
}

}  // namespace orbika::payment
