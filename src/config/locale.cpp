/*
 * Picks the interface language from environment variables and the system locale, accepting a value
 * by its first two letters regardless of case.
 */
#include "config/locale.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "platform/locale.h"

namespace orbika::locale {
namespace {

std::optional<std::string> Supported(std::string_view value) {
  const std::string lower = ToLowerASCII(value);
  for (const char* code : {"ru", "ka", "en"}) {
    if (lower.size() >= 2 && lower.compare(0, 2, code) == 0) return code;
  }
  return std::nullopt;
}

}  // namespace

std::string Detect() {
  for (const char* name : {"ORBIKA_AGENT_LANG", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    // A set variable that names no supported language is passed over: with LC_ALL=C and
    // LANG=ka_GE.UTF-8 the answer is ka.
    if (auto code = Supported(value)) return *code;
  }
  if (auto name = platform::UserLocaleName()) {
    if (auto code = Supported(*name)) return *code;
  }
  return "en";
}

}  // namespace orbika::locale
