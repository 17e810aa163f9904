/*
 * Shows a status icon with menu and tooltip by serving two D-Bus objects, the item and its menu,
 * on a private session bus connection. Start does the blocking setup on the caller's thread, then
 * a single thread takes over the connection. Setters never touch the bus: they change the shown
 * state under a mutex, flag what changed and write to an eventfd. The thread wakes, announces the
 * flagged changes, and panels then call back for the new values, which are answered from copies of
 * the shown state. The owner's callbacks run on that same thread with the mutex released, so they
 * may call the setters.
 */
#include "platform/tray.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/utf8.h"
#include "platform/linux/dbus.h"
#include "platform/linux/dbus_menu.h"
#include "platform/linux/fd_wait.h"
#include "platform/icon_pixels.h"

namespace orbika::platform {
namespace {

using dbus::AppendString;
using dbus::AppendVariant;
using dbus::Container;
using dbus::Message;

// Registration passes only the bus name, so the panel looks for the item at this conventional
// path. The menu's path can differ, as the panel learns it from the Menu property.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves as both the watcher's bus name and its interface name, and is the name whose owner tells
// whether a panel is there.
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// What Introspect answers. The names and types here have to agree with itemProperties and with the
// signatures answerItem accepts.
constexpr const char* kItemXML = R"xml( <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
)xml";

// Text libdbus accepts: invalid bytes become U+FFFD and NULs go.
std::string repaired(std::string_view s) {
  // NUL is valid UTF-8, so it needs its own step; the strings are later passed on with c_str(),
  // which would cut them at the first one.
  std::string out = utf8::ToValid(s);
  std::erase(out, '\0');
  return out;
}

// Panels show the tooltip's text as a subset of HTML, where a venue named "A<b>" would be markup.
std::string escapeMarkup(std::string_view s) {
  // One pass over the input, so the ampersand of an entity just written is not escaped again:
  // "R&D" gives "R&amp;D".
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// a(iiay): the icon in one size, or none.
bool appendPixmaps(DBusMessageIter* out, const icon::Pixels* pixels) {
  // With null pixels the array is opened and closed with nothing in it, which is still a complete
  // value of the type the property declares.
  Container array(out, DBUS_TYPE_ARRAY, "(iiay)");
  if (!array.opened()) return false;
  if (pixels != nullptr) {
    Container entry(array.iter(), DBUS_TYPE_STRUCT, nullptr);
    const dbus_int32_t width = pixels->width;
    const dbus_int32_t height = pixels->height;
    if (!entry.opened() || !dbus_message_iter_append_basic(entry.iter(), DBUS_TYPE_INT32, &width) ||
        !dbus_message_iter_append_basic(entry.iter(), DBUS_TYPE_INT32, &height)) {
      return false;
    }
    // Containers close from the inside out: bytes, then the struct, then the array.
    Container bytes(entry.iter(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING);
    // libdbus takes the address of a pointer to the elements, hence the named variable.
    const char* data = pixels->argb.data();
    if (!bytes.opened() ||
        !dbus_message_iter_append_fixed_array(bytes.iter(), DBUS_TYPE_BYTE, &data,
                                              static_cast<int>(pixels->argb.size())) ||
        !bytes.close() || !entry.close()) {
      return false;
    }
  }
  return array.close();
}

// The closure owns its string, so the property stays valid after the locals of the function that
// built it are gone.
dbus::Property text(const char* name, std::string value) {
  return {name, DBUS_TYPE_STRING_AS_STRING,
          [value = std::move(value)](DBusMessageIter* v) { return AppendString(v, value.c_str()); }};
}

// Method calls the tray makes without waiting, whose answers arrive later on its thread.
enum class Call { kClaim, kRelease, kRegister };

const char* describe(Call call) {
  switch (call) {
    case Call::kClaim:
      return "claiming the bus name";
    case Call::kRelease:
      return "releasing the bus name";
    case Call::kRegister:
      return "registering with the panel";
  }
  return "";
}

}  // namespace

struct Tray::Impl {
  // What the setters change, read by the tray's thread when a panel asks.
  struct Shown {
    dbusmenu::Layout menu;
    std::string tipTitle;
    std::string tipText;
    bool visible = true;
  };
  // What the setters changed that the tray's thread has yet to announce.
  struct Pending {
    // Flags rather than queued events: three SetTooltip calls before the thread wakes lead to one
    // signal, and the panel then reads the last text.
    bool layout = false;
    bool tooltip = false;
    bool visibility = false;
  };

  Options options;
  std::string busName;
  // Set before the thread starts and not changed afterwards, so it is read without the lock.
  icon::Pixels icon;
  // An eventfd that poll() waits on beside the bus; non-blocking, so reading it can't stall the
  // thread.
  sys::Fd wake;

  std::mutex mu;
  Shown shown;        // guarded by mu
  Pending pending;    // guarded by mu
  bool stop = false;  // guarded by mu

  // Atomic because the tray's thread writes it while HostAvailable reads it from other threads
  // without the mutex.
  std::atomic<bool> host{false};

  // The tray's thread alone (and Start before the thread runs).
  bool named = false;  // the bus name is ours: panels see the item
  bool lost = false;   // the bus went away
  // Calls in flight, keyed by the serial libdbus gave them; the reply carries that serial back and
  // onReply removes the entry.
  std::map<dbus_uint32_t, Call> awaiting;
  // The watches are removed when the connection closes, so they outlive it.
  std::vector<DBusWatch*> watches;
  dbus::Connection conn;
  std::thread thread;

  void wakeUp() {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, which wakes the thread just the same.
    static_cast<void>(::write(wake.get(), &one, sizeof one));
  }

  // For messages whose answer nobody waits for. The builders return null when memory runs out, so
  // a null message is reported the same way as a failed send.
  void send(Message message) {
    if (!message || !dbus_connection_send(conn.get(), message.get(), nullptr)) {
      options.logger.Print("tray: out of memory");
    }
  }

  // Like send, but remembers the serial. The reply can't overtake the entry: replies are
  // dispatched on the thread that makes the call, or, for the call made in Start, only once that
  // thread runs.
  void call(Message message, Call what) {
    dbus_uint32_t serial = 0;
    if (!message || !dbus_connection_send(conn.get(), message.get(), &serial)) {
      options.logger.Printf("tray: {}: out of memory", describe(what));
      return;
    }
    awaiting[serial] = what;
  }

  // RequestName takes the name and flags, ReleaseName the name alone, so the second argument is
  // appended only when given. Null means out of memory, which call() reports.
  static Message busCall(const char* method, const std::string& name, std::optional<dbus_uint32_t> flags) {
    Message message(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
    const char* s = name.c_str();
    if (!message || !dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &s, DBUS_TYPE_INVALID) ||
        (flags && !dbus_message_append_args(message.get(), DBUS_TYPE_UINT32, &*flags, DBUS_TYPE_INVALID))) {
      return nullptr;
    }
    return message;
  }

  void registerItem() {
    Message message(dbus_message_new_method_call(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem"));
    const char* name = busName.c_str();
    if (message && !dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) {
      message.reset();
    }
    // A panel that has gone must not be started for this.
    if (message) dbus_message_set_auto_start(message.get(), FALSE);
    call(std::move(message), Call::kRegister);
  }

  // Panels follow the name: they drop the item when it loses its owner.
  void applyVisible(bool visible) {
    // Compares with the bus side, not with the previous setting: a hide and a show that both land
    // before the thread wakes leave visible and named both true, and nothing is sent.
    if (visible == named) return;
    // Switched as the request goes out, without waiting for the answer, so that the next change is
    // measured against what was last asked of the bus.
    named = visible;
    if (!visible) {
      call(busCall("ReleaseName", busName, std::nullopt), Call::kRelease);
      return;
    }
    call(busCall("RequestName", busName, DBUS_NAME_FLAG_DO_NOT_QUEUE), Call::kClaim);
    // Sent after the claim on the same connection, so the bus has given us the name by the time the
    // panel looks it up.
    if (host) registerItem();
  }

  // NameOwnerChanged carries the name, its old owner and its new owner; an empty new owner means
  // that nobody holds the name now.
  void onWatcher(DBusMessage* signal) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!dbus_message_get_args(signal, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, kWatcher) != 0) {
      return;
    }
    const bool present = newOwner[0] != '\0';
    // A new or restarted panel knows nothing of the items registered before.
    if (present && named) registerItem();
    // Only a real change reaches the owner. If the name passes straight from one panel process to
    // another, present is true both times: the item is registered again above, but nothing is
    // logged and onHost isn't called.
    if (host.exchange(present) != present) {
      options.logger.Printf("tray: the panel {}", present ? "appeared" : "went away");
      if (options.onHost) options.onHost(present);
    }
  }

  void onReply(DBusMessage* reply) {
    const auto it = awaiting.find(dbus_message_get_reply_serial(reply));
    if (it == awaiting.end()) return;
    const Call what = it->second;
    // Erased before the result is looked at, so the entry goes whether the call succeeded or
    // failed.
    awaiting.erase(it);
    dbus::BusError error;
    if (dbus_set_error_from_message(error.get(), reply)) {
      options.logger.Printf("tray: {}: {}", describe(what), error.text());
      return;
    }
    dbus_uint32_t result = 0;
    // A refused claim is not a D-Bus error: the bus answers normally with a code, so the code
    // itself has to be compared.
    if (what == Call::kClaim && (!dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &result, DBUS_TYPE_INVALID) ||
                                 result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER)) {
      options.logger.Printf("tray: {}: {} is taken", describe(what), busName);
    }
  }

  std::vector<dbus::Property> itemProperties() {
    std::string tipTitle;
    std::string tipText;
    {
      // The lock covers only the copying; building and sending the reply happens without it, so a
      // setter never waits for the bus. The title is passed as it is and only the text is escaped.
      std::lock_guard lock(mu);
      tipTitle = shown.tipTitle;
      tipText = escapeMarkup(shown.tipText);
    }
    const auto noPixmaps = [](DBusMessageIter* v) { return appendPixmaps(v, nullptr); };
    return {
        text("Category", "ApplicationStatus"),
        text("Id", "orbika-agent"),
        text("Title", options.title),
        // Hidden, the item leaves the bus altogether, so whoever asks sees it active.
        text("Status", "Active"),
        {"WindowId", DBUS_TYPE_INT32_AS_STRING,
         [](DBusMessageIter* v) {
           const dbus_int32_t none = 0;
           return dbus_message_iter_append_basic(v, DBUS_TYPE_INT32, &none);
         }},
        text("IconThemePath", ""),
        text("IconName", ""),
        {"IconPixmap", "a(iiay)", [this](DBusMessageIter* v) { return appendPixmaps(v, &icon); }},
        text("OverlayIconName", ""),
        {"OverlayIconPixmap", "a(iiay)", noPixmaps},
        text("AttentionIconName", ""),
        {"AttentionIconPixmap", "a(iiay)", noPixmaps},
        text("AttentionMovieName", ""),
        {"ToolTip", "(sa(iiay)ss)",
         [tipTitle = std::move(tipTitle), tipText = std::move(tipText)](DBusMessageIter* v) {
           // The fields follow the signature in order: icon name, pixmaps, title, text. The &&
           // chain stops at the first one that can't be appended.
           Container tip(v, DBUS_TYPE_STRUCT, nullptr);
           return tip.opened() && AppendString(tip.iter(), "") && appendPixmaps(tip.iter(), nullptr) &&
                  AppendString(tip.iter(), tipTitle.c_str()) && AppendString(tip.iter(), tipText.c_str()) &&
                  tip.close();
         }},
        {"ItemIsMenu", DBUS_TYPE_BOOLEAN_AS_STRING,
         [](DBusMessageIter* v) {
           // Tells panels that the item is more than a menu, so a primary click arrives as
           // Activate.
           const dbus_bool_t no = FALSE;
           return dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &no);
         }},
        {"Menu", DBUS_TYPE_OBJECT_PATH_AS_STRING, [](DBusMessageIter* v) { return dbus::AppendPath(v, kMenuPath); }},
    };
  }

  // The answer to a call on the item; `activated` when it was a click on the icon.
  Message answerItem(DBusMessage* call, bool& activated) {
    // D-Bus lets a caller leave the interface out. Such a call passes the interface checks and is
    // matched by its member name alone.
    const char* interface = dbus_message_get_interface(call);
    if (interface != nullptr && std::strcmp(interface, DBUS_INTERFACE_PROPERTIES) == 0) {
      return dbus::AnswerProperties(call, kItemInterface, itemProperties());
    }
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
      return dbus::AnswerIntrospect(call, kItemXML);
    }
    if (interface != nullptr && std::strcmp(interface, kItemInterface) != 0) {
      return dbus::ErrorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, "no such interface");
    }
    const char* member = dbus_message_get_member(call);
    // The menu is the panel's to show; a middle click and the wheel mean nothing here.
    const bool known = (std::strcmp(member, "Activate") == 0 || std::strcmp(member, "SecondaryActivate") == 0 ||
                        std::strcmp(member, "ContextMenu") == 0)
                           ? dbus_message_has_signature(call, "ii")
                           : std::strcmp(member, "Scroll") == 0 && dbus_message_has_signature(call, "is");
    // Name and argument types have to match together: Activate with two int32 values passes,
    // Activate without arguments gets this error.
    if (!known) return dbus::ErrorReply(call, DBUS_ERROR_UNKNOWN_METHOD, "no such method, or unexpected arguments");
    // The other accepted calls get the same empty success reply but trigger nothing.
    activated = std::strcmp(member, "Activate") == 0;
    return dbus::Reply(call, [](DBusMessageIter*) { return true; });
  }

  // Runs inside dbus_connection_dispatch, on the tray's thread. Signals and replies are passed on
  // as not handled even after use, so that libdbus goes on with its own processing; only calls on
  // the two object paths are claimed.
  DBusHandlerResult onMessage(DBusMessage* message) {
    switch (dbus_message_get_type(message)) {
      case DBUS_MESSAGE_TYPE_SIGNAL:
        if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
            dbus_message_has_sender(message, DBUS_SERVICE_DBUS)) {
          onWatcher(message);
        }
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      case DBUS_MESSAGE_TYPE_METHOD_RETURN:
      case DBUS_MESSAGE_TYPE_ERROR:
        onReply(message);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      case DBUS_MESSAGE_TYPE_METHOD_CALL:
        break;
      default:
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    bool activated = false;
    std::vector<std::string> clicked;
    Message reply;
    if (dbus_message_has_path(message, kItemPath)) {
      reply = answerItem(message, activated);
    } else if (dbus_message_has_path(message, kMenuPath)) {
      // Copied whole under the lock, so items and revision belong together while the answer is
      // built without it.
      dbusmenu::Layout menu;
      {
        std::lock_guard lock(mu);
        menu = shown.menu;
      }
      reply = dbusmenu::Answer(message, menu, clicked);
    } else {
      // For a call nobody handles, libdbus itself sends the caller an error.
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    // libdbus keeps the message and delivers it again later. No callback has run yet, so the retry
    // can't report a click twice.
    if (!reply) return DBUS_HANDLER_RESULT_NEED_MEMORY;
    // Answered first, so that a slow callback never keeps the panel waiting.
    send(std::move(reply));
    if (activated && options.onActivate) options.onActivate();
    if (options.onMenu) {
      for (const auto& id : clicked) options.onMenu(id);
    }
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // libdbus hands back the pointer given in Start. The Impl stays at one heap address when its
  // unique_ptr moves into the Tray, so the pointer remains good.
  static DBusHandlerResult filter(DBusConnection* /*conn*/, DBusMessage* message, void* data) {
    return static_cast<Impl*>(data)->onMessage(message);
  }

  // libdbus calls this for the watches that exist already when Start installs the functions, and
  // later for new ones, so the list is complete before the first poll. Returning FALSE would mean
  // out of memory.
  static dbus_bool_t addWatch(DBusWatch* watch, void* data) {
    static_cast<Impl*>(data)->watches.push_back(watch);
    return TRUE;
  }

  // The watch is not ours to use once this returns, so its pointer has to leave the list here.
  static void removeWatch(DBusWatch* watch, void* data) { std::erase(static_cast<Impl*>(data)->watches, watch); }

  // Enabling and disabling is read from the watch before each poll.
  static void toggleWatch(DBusWatch* /*watch*/, void* /*data*/) {}

  // One wait for the bus or a setter, then whatever the bus has for us is read or written.
  bool poll() {
    // The wake descriptor always sits at index 0, so polled[i] belongs to fds[i + 1]. With watches
    // A (disabled), B and C, fds holds wake, B, C and polled holds B, C.
    std::vector<pollfd> fds{{wake.get(), POLLIN, 0}};
    std::vector<DBusWatch*> polled;
    for (DBusWatch* watch : watches) {
      // A disabled watch must stay out: a write watch with nothing to send would find the socket
      // writable at once, and the loop would spin.
      if (!dbus_watch_get_enabled(watch)) continue;
      const unsigned flags = dbus_watch_get_flags(watch);
      const short events = static_cast<short>(((flags & DBUS_WATCH_READABLE) != 0 ? POLLIN : 0) |
                                              ((flags & DBUS_WATCH_WRITABLE) != 0 ? POLLOUT : 0));
      fds.push_back({dbus_watch_get_unix_fd(watch), events, 0});
      polled.push_back(watch);
    }
    // No timeout, so anything that needs the thread has to come through a watch or the eventfd. A
    // signal interrupting the wait just leads to another round.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) return true;
      options.logger.Printf("tray: {}", Error::FromErrno("poll", errno).Text());
      return false;
    }
    // Reading resets the counter, however many setters wrote to it; left unread, it would end each
    // later wait at once. The flags are taken after this, in the next round of run(), so a setter
    // that comes in between costs one extra wake-up and loses nothing.
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      static_cast<void>(::read(wake.get(), &count, sizeof count));
    }
    for (std::size_t i = 0; i < polled.size(); ++i) {
      const short revents = fds[i + 1].revents;
      // Handling one watch may remove another.
      if (revents == 0 || std::find(watches.begin(), watches.end(), polled[i]) == watches.end()) continue;
      // Hang-up and error are reported by poll without being asked for, and libdbus needs them to
      // notice that the bus has closed the connection.
      unsigned flags = 0;
      if ((revents & POLLIN) != 0) flags |= DBUS_WATCH_READABLE;
      if ((revents & POLLOUT) != 0) flags |= DBUS_WATCH_WRITABLE;
      if ((revents & POLLHUP) != 0) flags |= DBUS_WATCH_HANGUP;
      if ((revents & POLLERR) != 0) flags |= DBUS_WATCH_ERROR;
      dbus_watch_handle(polled[i], flags);
    }
    // Reported once, thanks to `lost`. The thread carries on, so setters can still be called and
    // the destructor finds it waiting as usual.
    if (!lost && !dbus_connection_get_is_connected(conn.get())) {
      lost = true;
      options.logger.Print("tray: the session bus went away");
      if (host.exchange(false) && options.onHost) options.onHost(false);
    }
    return true;
  }

  // Each round announces changes, dispatches what has arrived, then waits. A false from poll()
  // ends the thread.
  void run() {
    for (;;) {
      Pending changed;
      std::uint32_t revision = 0;
      bool visible = false;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        // Flags and values are taken under one lock, so the revision announced is at least as new
        // as the change that set the flag. A stop seen first drops whatever is still pending.
        changed = std::exchange(pending, {});
        revision = shown.menu.revision;
        visible = shown.visible;
      }
      // These signals carry no content, only the fact of a change (and the menu's revision); the
      // panel asks for the rest and is answered from `shown`.
      if (changed.layout) send(dbusmenu::LayoutUpdated(kMenuPath, revision));
      if (changed.tooltip) send(Message(dbus_message_new_signal(kItemPath, kItemInterface, "NewToolTip")));
      if (changed.visibility) applyVisible(visible);
      // Messages already read into libdbus's queue no longer make the socket readable, so the
      // queue has to be emptied before waiting or they would sit there until other traffic came.
      while (dbus_connection_dispatch(conn.get()) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      if (!poll()) return;
    }
  }
};

// Each failure before the thread starts returns an error, and the local owners release the
// connection, the descriptor and the Impl.
Result<std::unique_ptr<Tray>> Tray::Start(Options options) {
  auto pixels = icon::DecodePNG(options.iconPNG);
  if (!pixels) return Error::Wrap("tray", pixels.error());
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || address[0] == '\0') return Error::New("tray: no session bus");
  auto conn = dbus::ConnectPrivate(address);
  if (!conn) return Error::Wrap("tray: session bus", conn.error());
  sys::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return Error::FromErrno("tray: eventfd", errno);

  auto impl = std::make_unique<Impl>();
  // For process 4242 this is "org.kde.StatusNotifierItem-4242-1". The suffix is fixed, so a second
  // visible tray in the same process finds the name taken and fails to start.
  impl->busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  impl->icon = std::move(*pixels);
  impl->wake = std::move(wake);
  impl->shown.visible = options.visible;
  options.title = repaired(options.title);
  impl->options = std::move(options);
  impl->conn = std::move(*conn);
  DBusConnection* c = impl->conn.get();

  dbus::BusError error;
  // Subscribed before asking, so that a panel starting in between is not missed.
  const std::string rule = std::string("type='signal',sender='") + DBUS_SERVICE_DBUS + "',interface='" +
                           DBUS_INTERFACE_DBUS + "',member='NameOwnerChanged',arg0='" + kWatcher + "'";
  // Given an error to fill, libdbus waits for the bus's answer, so a rejected rule is seen here.
  // Blocking is fine as the thread isn't running yet.
  dbus_bus_add_match(c, rule.c_str(), error.get());
  if (dbus_error_is_set(error.get())) return Error::New("tray: " + error.text());
  const bool host = dbus_bus_name_has_owner(c, kWatcher, error.get());
  if (dbus_error_is_set(error.get())) return Error::New("tray: " + error.text());
  impl->host = host;
  // Why an icon never shows, for instance on GNOME without its AppIndicator extension.
  if (!host) impl->options.logger.Print("tray: no panel shows status icons yet");
  // Started hidden, the tray claims no name and `named` stays false; the first SetVisible(true)
  // then claims and registers through applyVisible.
  if (impl->shown.visible) {
    const int claimed = dbus_bus_request_name(c, impl->busName.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
    if (claimed < 0) return Error::New("tray: " + error.text());
    if (claimed != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return Error::New("tray: " + impl->busName + " is taken");
    impl->named = true;
    // Doesn't wait: the answer is picked up by onReply once the thread dispatches.
    if (host) impl->registerItem();
  }
  // Messages that arrived during the blocking calls above stay queued until run() dispatches them,
  // so adding the filter this late misses none.
  if (!dbus_connection_add_filter(c, &Impl::filter, impl.get(), nullptr) ||
      !dbus_connection_set_watch_functions(c, &Impl::addWatch, &Impl::removeWatch, &Impl::toggleWatch, impl.get(),
                                           nullptr)) {
    return Error::New("tray: out of memory");
  }
  // A plain pointer, because the unique_ptr is moved into the Tray while the thread is already
  // running.
  Impl* running = impl.get();
  impl->thread = std::thread([running] { running->run(); });
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run on the tray's thread, that is from a callback, as it joins that thread. The join
// comes before the connection closes because the thread uses the connection until it ends.
Tray::~Tray() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  // Works whether or not the thread is waiting yet: the counter stays raised until read, so a poll
  // that starts later returns at once.
  impl_->wakeUp();
  impl_->thread.join();
  // Closing the connection gives up the bus name, and the panel drops the item.
  impl_->conn.reset();
}

// Texts are repaired before the comparison, so passing the same menu again counts as unchanged
// even when its raw text held bad bytes.
void Tray::SetMenu(std::vector<TrayMenuItem> items) {
  for (auto& item : items) {
    item.id = repaired(item.id);
    item.label = repaired(item.label);
  }
  {
    std::lock_guard lock(impl_->mu);
    if (items == impl_->shown.menu.items) return;
    impl_->shown.menu.items = std::move(items);
    // Rises with each real change, under the same lock as the items, so that a panel can tell a
    // new layout from the one it has.
    ++impl_->shown.menu.revision;
    impl_->pending.layout = true;
  }
  // Outside the lock, so the woken thread doesn't run straight into a held mutex.
  impl_->wakeUp();
}

// Stores the text unescaped; itemProperties escapes it for each answer.
void Tray::SetTooltip(std::string title, std::string text) {
  title = repaired(title);
  text = repaired(text);
  {
    std::lock_guard lock(impl_->mu);
    if (title == impl_->shown.tipTitle && text == impl_->shown.tipText) return;
    impl_->shown.tipTitle = std::move(title);
    impl_->shown.tipText = std::move(text);
    impl_->pending.tooltip = true;
  }
  impl_->wakeUp();
}

// Only records the wish. Claiming or releasing the name, and with it the icon's appearance,
// follows later on the tray's thread.
void Tray::SetVisible(bool visible) {
  {
    std::lock_guard lock(impl_->mu);
    if (visible == impl_->shown.visible) return;
    impl_->shown.visible = visible;
    impl_->pending.visibility = true;
  }
  impl_->wakeUp();
}

// A snapshot: the panel may come or go right after it is read.
bool Tray::HostAvailable() const { return impl_->host; }

}  // namespace orbika::platform
