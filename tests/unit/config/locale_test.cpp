/*
 * Checks language detection from ORBIKA_AGENT_LANG, LC_ALL, LC_MESSAGES and LANG, tried in that
 * order, with English when none names a supported language.
 */
#include "config/locale.h"

#include <gtest/gtest.h>

#include "temp_home.h"

namespace orbika::locale {
namespace {

TEST(LocaleTest, FirstVariableNamingASupportedLanguageWins) {
  struct Case {
    const char* orbika;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* want;
  } cases[] = {
      {"de", nullptr, nullptr, "ru_RU.UTF-8", "ru"},  // an unsupported value does not stop the search
      {nullptr, "EN", nullptr, "ru_RU.UTF-8", "en"},  // compared after lower-casing
      {"ka", "ru_RU", nullptr, nullptr, "ka"},
      {nullptr, nullptr, "ka_GE.UTF-8", "en_US", "ka"},
      {"r", "", "C", "POSIX", "en"},                   // nothing usable: English
      {nullptr, nullptr, nullptr, nullptr, "en"},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env;
    const std::pair<const char*, const char*> vars[] = {
        {"ORBIKA_AGENT_LANG", c.orbika}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
    // Each variable is either set or removed, so the locale of whoever runs the tests cannot leak
    // into a case. Null means removed, unlike the empty LC_ALL in the "r" row, which is set but
    // blank.
    for (const auto& [name, value] : vars) {
      if (value != nullptr) {
        env.Set(name, value);
      } else {
        env.Unset(name);
      }
    }
    EXPECT_EQ(Detect(), c.want) << c.want;
  }
}

}  // namespace
}  // namespace orbika::locale
