// Any argument template and any values from the service build program arguments without a crash;
// a value never adds, removes or splits an argument, never acts as an option, and an amount
// survives as the same integer.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "payment/cli_adapter.h"

namespace {

using orbika::payment::expandCLIArgs;
using orbika::payment::Request;
using orbika::payment::splitCLIArgs;

void Check(bool ok) {
  if (!ok) std::abort();
}

// What splitting keeps of a text: everything but the quotes and the blanks outside them.
std::string Kept(std::string_view text) {
  std::string out;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted || (c != ' ' && c != '\t')) {
      out += c;
    }
  }
  return out;
}

void CheckSplit(std::string_view text) {
  const std::vector<std::string> args = splitCLIArgs(text);
  std::string joined;
  for (const std::string& arg : args) {
    Check(!arg.empty());
    Check(arg.find('"') == std::string::npos);
    joined += arg;
  }
  if (orbika::utf8::IsValid(text)) Check(joined == Kept(text));
}

bool Unsafe(std::string_view value) {
  if (!value.empty() && (value.front() == '-' || value.front() == '/')) return true;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::int64_t ParseMajorUnits(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  Check(point != std::string_view::npos && text.size() - point == 3);
  std::uint64_t units = 0;
  std::uint64_t cents = 0;
  Check(std::from_chars(text.data(), text.data() + point, units).ec == std::errc());
  Check(std::from_chars(text.data() + point + 1, text.data() + text.size(), cents).ec == std::errc());
  const std::uint64_t magnitude = units * 100 + cents;
  return negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Request request;
  request.AmountCents = input.ConsumeIntegral<std::int64_t>();
  request.Currency = input.ConsumeRandomLengthString(64);
  request.OperationID = input.ConsumeRandomLengthString(64);
  const std::string argTemplate = input.ConsumeRemainingBytesAsString();

  CheckSplit(argTemplate);

  const auto args = expandCLIArgs(argTemplate, request);
  const std::string_view used = argTemplate;
  const bool usesCurrency = used.find("{currency}") != std::string_view::npos;
  const bool usesOperation = used.find("{operation_id}") != std::string_view::npos;
  if ((usesCurrency && Unsafe(request.Currency)) || (usesOperation && Unsafe(request.OperationID))) {
    Check(!args.ok());
    return 0;
  }
  Check(args.ok());

  // The same template with plain values gives as many arguments: no value split one or made one.
  if (!request.Currency.empty() && !request.OperationID.empty()) {
    Request plain = request;
    plain.Currency = "C";
    plain.OperationID = "O";
    const auto plainArgs = expandCLIArgs(argTemplate, plain);
    Check(plainArgs.ok() && plainArgs->size() == args->size());
  }

  const auto amount = expandCLIArgs("{amount} {amount_cents}", request);
  Check(amount.ok() && amount->size() == 2);
  Check(ParseMajorUnits((*amount)[0]) == request.AmountCents);
  Check((*amount)[1] == std::to_string(request.AmountCents));
  return 0;
}
