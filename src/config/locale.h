#pragma once

#include <string>

namespace orbika::locale {

// The interface language, "ru", "ka" or "en": from ORBIKA_AGENT_LANG, LC_ALL, LC_MESSAGES and LANG
// in that order (the first that names one of the three wins), then the system's user locale, then
// English.
std::string Detect();

}  // namespace orbika::locale
