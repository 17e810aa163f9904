#pragma once

// The tray's menu as a com.canonical.dbusmenu object: the panel reads the items and reports clicks.
// Internal to src/platform/linux.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/linux/dbus.h"
#include "platform/tray.h"

namespace orbika::platform::dbusmenu {

inline constexpr const char* kInterface = "com.canonical.dbusmenu";

// What the menu object shows: the items numbered from 1 in their order under the root, 0, and the
// revision of that layout.
struct Layout {
  std::vector<TrayMenuItem> items;
  std::uint32_t revision = 1;
};

// The answer to a method call on the menu object (its interface, its properties, its
// introspection). The ids of enabled items that a "clicked" event named are appended to `clicked`.
dbus::Message Answer(DBusMessage* call, const Layout& layout, std::vector<std::string>& clicked);

// The signal that tells the panel to read the layout again.
dbus::Message LayoutUpdated(const char* path, std::uint32_t revision);

}  // namespace orbika::platform::dbusmenu
