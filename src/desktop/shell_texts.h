#pragma once

#include <array>
#include <string_view>

namespace orbika::desktop {

// The program's name wherever the desktop shows it: the window's title, the tray's tooltip.
inline constexpr std::string_view kDisplayName = "Orbika Agent";

// The interface languages, in the order the page offers them.
inline constexpr std::array<std::string_view, 3> kSupportedLanguages = {"ru", "en", "ka"};

bool IsSupportedLanguage(std::string_view code);

// The text of a tray and shell key in `lang`; the English one when `lang` has none; empty when
// English has none either.
std::string_view ShellText(std::string_view lang, std::string_view key);

// The support contact page of the service's website in `lang`; the English one for any other code.
std::string_view SupportLink(std::string_view lang);

}  // namespace orbika::desktop
