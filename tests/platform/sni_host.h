#pragma once

#include <dbus/dbus.h>

#include "platform/linux/dbus.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The panel's side of a StatusNotifierItem, on the session bus the test runs in (dbus-run-session):
// a stand-in for the StatusNotifierWatcher and a host that reads the item and its menu.
namespace orbika::testing {

using Message = platform::dbus::Message;
using Connection = platform::dbus::Connection;

// A private connection to the session bus; fails the test (and returns null) when there is none.
Connection ConnectSession();

// Takes registrations as org.kde.StatusNotifierWatcher while it owns that name, and drops an item
// when the item's bus name loses its owner, as the watchers of desktop panels do. Served by a thread
// of its own.
class Watcher {
 public:
  struct State {
    std::set<std::string> items;  // the registered bus names
    int registrations = 0;        // every registration, repeated ones too
  };

  Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher();

  // Takes and gives up the watcher's name, as a panel starting and ending does.
  void Own();
  void Release();

  // Whether `holds` came true within a generous limit.
  bool WaitFor(const std::function<bool(const State&)>& holds);
  State Now();

 private:
  static DBusHandlerResult filter(DBusConnection* conn, DBusMessage* message, void* data);
  DBusHandlerResult onMessage(DBusMessage* message);

  Connection conn_;
  std::mutex mu_;
  std::condition_variable changed_;
  State state_;
  bool stop_ = false;
  std::thread thread_;
};

// A property or menu value as text: strings and paths as they are, flags as "true"/"false",
// numbers in decimal.
using Value = std::string;
using Values = std::map<std::string, Value>;

// One entry of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  Values properties;
  std::vector<MenuEntry> children;
};

struct Pixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

// A host's calls on the item, answered before they return; no thread of its own.
class Host {
 public:
  Host();

  // The reply to a call of `method` with arguments written by `args`; the error's name in `error`
  // when it failed.
  Message Call(const std::string& destination, const char* path, const char* interface, const char* method,
               const std::function<void(DBusMessageIter*)>& args = {}, std::string* error = nullptr);

  bool NameHasOwner(const std::string& name);

  // The menu of item `item` as GetLayout gives it, limited to the properties `names` (all when
  // empty); its revision in `revision`.
  MenuEntry Layout(const std::string& item, std::uint32_t& revision, const std::vector<const char*>& names = {});
  // Event "clicked" on menu entry `id` of item `item`; the error's name, empty when it was taken.
  std::string Click(const std::string& item, dbus_int32_t id);
  // Property `name` of item `item`, as Get answers it (a variant).
  Message Property(const std::string& item, const char* name);
  // The title and text of item `item`'s ToolTip.
  std::pair<std::string, std::string> ToolTip(const std::string& item);

  // Signals of `interface` become visible to WaitSignal.
  void Subscribe(const char* interface);
  // The next signal `member`, or null after a generous limit.
  Message WaitSignal(const char* member);

 private:
  Connection conn_;
};

// Readers of reply arguments.
Value ReadValue(DBusMessageIter* iter);  // a basic value or a variant holding one
Values ReadDict(DBusMessageIter* iter);  // a{sv}
MenuEntry ReadLayout(DBusMessageIter* iter);
std::vector<Pixmap> ReadPixmaps(DBusMessageIter* iter);  // a(iiay)

}  // namespace orbika::testing
