/*
 * Answers two per-language lookups, the wording of the tray and shell and the address of the
 * support page, from constants fixed at build time. Both fall back to English for a language code
 * they do not know, so callers need not check the code first. The code keeps no changing state,
 * and the views it returns point at string literals, which stay valid for the whole run.
 */
#include "desktop/shell_texts.h"

#include <algorithm>

#ifndef ORBIKA_SUPPORT_URL_RU
// Each address is only a default: a build that defines the macro itself keeps its own value.
#define ORBIKA_SUPPORT_URL_RU "https://orbika.app/ru/support"
#endif
#ifndef ORBIKA_SUPPORT_URL_EN
#define ORBIKA_SUPPORT_URL_EN "https://orbika.app/en/support"
#endif
#ifndef ORBIKA_SUPPORT_URL_KA
#define ORBIKA_SUPPORT_URL_KA "https://orbika.app/ka/support"
#endif

namespace orbika::desktop {
namespace {

struct Text {
  std::string_view key;
  std::string_view ru;
  std::string_view en;
  std::string_view ka;
};

// The columns are filled by position as key, ru, en, ka. Swapping two still compiles and shows the
// wrong language.
constexpr Text kTexts[] = {
    {"status_online", "● Онлайн", "● Online", "● ონლაინ"},
    {"status_offline", "○ Нет связи", "○ Offline", "○ კავშირი არ არის"},
    {"status_unpaired", "○ Не подключено", "○ Not connected", "○ არ არის დაკავშირებული"},
    {"open", "Открыть приложение", "Open application", "აპლიკაციის გახსნა"},
    {"settings", "Настройки", "Settings", "პარამეტრები"},
    {"about", "О программе", "About", "პროგრამის შესახებ"},
    {"quit", "Выход", "Quit", "გასვლა"},
};

std::string_view InLanguage(const Text& text, std::string_view lang) {
  if (lang == "ru") return text.ru;
  if (lang == "ka") return text.ka;
  return text.en;
}

}  // namespace

bool IsSupportedLanguage(std::string_view code) {
  return std::find(kSupportedLanguages.begin(), kSupportedLanguages.end(), code) != kSupportedLanguages.end();
}

std::string_view ShellText(std::string_view lang, std::string_view key) {
  for (const Text& text : kTexts) {
    if (text.key != key) continue;
    const std::string_view found = InLanguage(text, lang);
    // Covers a known language whose column is empty; an unknown one such as "de" has already been
    // given English by InLanguage.
    return found.empty() ? text.en : found;
  }
  return {};
}

std::string_view SupportLink(std::string_view lang) {
  if (lang == "ru") return ORBIKA_SUPPORT_URL_RU;
  if (lang == "ka") return ORBIKA_SUPPORT_URL_KA;
  return ORBIKA_SUPPORT_URL_EN;
}

}  // namespace orbika::desktop
