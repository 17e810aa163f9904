/*
 * Checks the texts and entries of the tray icon's menu without showing a tray. TrayStatus makes a
 * status line from the state and language; that line is then handed to TrayTooltip and TrayMenu,
 * so the places that show it agree.
 */
#include "desktop/tray_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbika::desktop {
namespace {

TEST(TrayMenuTest, TheStatusLineAndTooltipFollowTheConnection) {
  struct Case {
    bool paired;
    bool online;
    std::string venue;
    std::string lang;
    std::string status;
    std::string tooltip;
  };
  // The tooltip names the venue only while paired and online; otherwise it repeats the status. In
  // the third row online is true, but not being paired counts first.
  const std::vector<Case> cases = {
      {true, true, "Cafe", "en", "● Online", "Orbika Agent — Cafe"},
      {true, false, "", "en", "○ Offline", "Orbika Agent — ○ Offline"},
      {false, true, "Cafe", "en", "○ Not connected", "Orbika Agent — ○ Not connected"},
      {true, true, "Cafe", "ka", "● ონლაინ", "Orbika Agent — Cafe"},
      {false, false, "", "ru", "○ Не подключено", "Orbika Agent — ○ Не подключено"},
  };
  for (const Case& c : cases) {
    State state;
    state.Paired = c.paired;
    state.Online = c.online;
    state.Venue = c.venue;
    const std::string status = TrayStatus(state, c.lang);
    EXPECT_EQ(status, c.status) << c.lang << c.paired << c.online;
    EXPECT_EQ(TrayTooltip(state, status), c.tooltip) << c.lang << c.paired << c.online;
  }
}

TEST(TrayMenuTest, TheMenuIsTheStatusThenOpenSettingsAboutAndQuit) {
  // The status is passed in ready-made and appears unchanged, here in English, while the other
  // labels follow "ru".
  const auto menu = TrayMenu("○ Offline", "ru");
  std::vector<std::string> labels;
  // Joins id and label so that one comparison covers both along with the order; a separator
  // becomes a dash.
  for (const auto& item : menu) labels.push_back(item.separator ? "—" : item.id + ":" + item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"status:○ Offline", "—", "open:Открыть приложение", "settings:Настройки",
                                              "about:О программе", "—", "quit:Выход"}));
  // The status entry is only text and cannot be chosen. Index 2 is the open entry, because a
  // separator sits at 1.
  EXPECT_FALSE(menu.front().enabled);
  EXPECT_TRUE(menu[2].enabled);
}

}  // namespace
}  // namespace orbika::desktop
