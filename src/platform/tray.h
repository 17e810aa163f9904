#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/result.h"

// The program's icon in the notification area of the taskbar, with a flat menu. The caller decides
// the items and their labels; the tray only shows them and reports clicks.
//
// On Linux it is a StatusNotifierItem with a com.canonical.dbusmenu menu on a private connection to
// the session bus, served by one thread of the tray. Every callback runs on that thread, one at a
// time; a callback may call the setters but must not destroy the tray. One tray per process: its bus
// name is fixed by the process id.
namespace orbika::platform {

struct TrayMenuItem {
  std::string id;     // what onMenu reports; unique within the menu
  std::string label;  // plain text, shown as it is
  bool enabled = true;
  bool separator = false;  // a line; label and id are ignored

  bool operator==(const TrayMenuItem&) const = default;
};

class Tray {
 public:
  struct Options {
    std::string iconPNG;                                // the icon as a PNG file's bytes; 64×64 suits every panel
    std::string title;                                  // the program's name, for panels that list their items
    bool visible = true;                                // false starts hidden, as SetVisible(false)
    std::function<void()> onActivate;                   // the icon was clicked
    std::function<void(const std::string& id)> onMenu;  // an enabled item was clicked
    std::function<void(bool available)> onHost;         // a panel that shows icons came or went
    Logger logger;
  };

  // Puts the icon up with an empty menu. Errors: no session bus (DBUS_SESSION_BUS_ADDRESS unset or
  // unreachable), an icon that is not a PNG, the bus name taken by another tray of this process.
  // A session without a panel is no error: the icon appears when one starts (HostAvailable).
  static Result<std::unique_ptr<Tray>> Start(Options options);

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  // Takes the icon down and stops the tray's thread; not from a callback.
  ~Tray();

  // Replaces the menu; the same items again change nothing. Text that is not UTF-8 is repaired.
  void SetMenu(std::vector<TrayMenuItem> items);

  // The text shown when the pointer rests on the icon.
  void SetTooltip(std::string title, std::string text);

  // Hides or shows the icon. Hidden, the tray leaves the panel altogether (it gives up its bus name,
  // so the panel drops the item), since not every panel hides an item that is merely "Passive".
  void SetVisible(bool visible);

  // Whether a panel that shows icons (a StatusNotifierWatcher) is on the session bus now.
  bool HostAvailable() const;

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbika::platform
