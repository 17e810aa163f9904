/*
 * Plays the desktop panel's side of a tray item over libdbus, so that tests check what really
 * crosses the bus. Watcher answers registrations on a thread of its own and shares its state with
 * the test through a mutex and a condition variable. Host works on the caller's thread with
 * blocking calls and a queue of signals, which has to be subscribed to before the signal is sent.
 * The readers at the end walk message iterators and turn replies into strings, maps and trees that
 * a test can compare.
 */
#include "sni_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace orbika::testing {
namespace {

using namespace std::chrono_literals;

// Waits end as soon as their condition holds, so this length is spent only by a test that is
// failing. Host::Call uses the same span, written as 20000 ms.
constexpr auto kLimit = 20s;
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// Pairs the initialising that libdbus demands before it sees a DBusError with the freeing at the
// end of the scope. An unset error has null strings, which std::string must not be built from, so
// name and text give "" then.
class BusError {
 public:
  BusError() { dbus_error_init(&error_); }
  ~BusError() { dbus_error_free(&error_); }
  DBusError* get() { return &error_; }
  bool set() const { return dbus_error_is_set(&error_); }
  std::string name() const { return set() ? error_.name : ""; }
  std::string text() const { return set() ? error_.message : ""; }

 private:
  DBusError error_;
};

}  // namespace

Connection ConnectSession() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    ADD_FAILURE() << "no session bus: run the test inside dbus-run-session";
    return nullptr;
  }
  BusError error;
  // A private connection has its own unique name and message queue. With a shared one, the
  // Watcher's dispatching thread would take the signals that Host::WaitSignal wants to pop.
  Connection conn(dbus_connection_open_private(address, error.get()));
  if (!conn) {
    ADD_FAILURE() << error.text();
    return nullptr;
  }
  // With this flag on, libdbus would exit the whole test process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  if (!dbus_bus_register(conn.get(), error.get())) ADD_FAILURE() << error.text();
  return conn;
}

// The match and the filter are in place before the thread starts dispatching, so no message is
// dispatched past the filter. Without a connection no thread is started, which the destructor
// recognises.
Watcher::Watcher() : conn_(ConnectSession()) {
  if (!conn_) return;
  BusError error;
  // Owner changes are broadcast and need a match rule; calls addressed to the watcher's name
  // arrive without one.
  dbus_bus_add_match(conn_.get(), "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'", error.get());
  EXPECT_FALSE(error.set()) << error.text();
  dbus_connection_add_filter(conn_.get(), &Watcher::filter, this, nullptr);
  thread_ = std::thread([this] {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      // Returns after 50 ms at the latest when idle, so that stop_ is looked at again. The lock
      // must be gone by here: dispatching runs onMessage on this thread, and that locks mu_
      // itself.
      dbus_connection_read_write_dispatch(conn_.get(), 50);
    }
  });
}

// The lock ends before the join because the thread needs mu_ to read stop_; holding it across the
// join would deadlock.
Watcher::~Watcher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  thread_.join();
}

void Watcher::Own() {
  BusError error;
  // Without the flag, a name already taken would leave this connection queued, to become the owner
  // at some later moment.
  const int result = dbus_bus_request_name(conn_.get(), kWatcherName, DBUS_NAME_FLAG_DO_NOT_QUEUE, error.get());
  ASSERT_EQ(result, DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) << error.text();
}

void Watcher::Release() {
  BusError error;
  const int result = dbus_bus_release_name(conn_.get(), kWatcherName, error.get());
  ASSERT_EQ(result, DBUS_RELEASE_NAME_REPLY_RELEASED) << error.text();
  // A watcher that goes forgets its items; the next one learns them anew.
  std::lock_guard lock(mu_);
  // The count of registrations goes on across a release: an item registered before and after it
  // gives one item and registrations == 2.
  state_.items.clear();
}

// The predicate runs with mu_ held, so it must look at its argument and not call Now or WaitFor. A
// state that already holds returns at once, so a change made before the wait is not missed.
bool Watcher::WaitFor(const std::function<bool(const State&)>& holds) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, kLimit, [&] { return holds(state_); });
}

Watcher::State Watcher::Now() {
  std::lock_guard lock(mu_);
  return state_;
}

// libdbus takes a plain function; `data` is the `this` handed to dbus_connection_add_filter.
DBusHandlerResult Watcher::filter(DBusConnection* /*conn*/, DBusMessage* message, void* data) {
  return static_cast<Watcher*>(data)->onMessage(message);
}

// Runs on the watcher's thread, from within the dispatch call.
DBusHandlerResult Watcher::onMessage(DBusMessage* message) {
  if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // An empty new owner means the name is free now; a name passing from one owner to another
    // keeps its item. Names that were not registered erase nothing and wake nobody.
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                              &newOwner, DBUS_TYPE_INVALID) &&
        newOwner[0] == '\0') {
      std::lock_guard lock(mu_);
      if (state_.items.erase(name) > 0) changed_.notify_all();
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  if (!dbus_message_is_method_call(message, "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem")) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  const char* service = nullptr;
  if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &service, DBUS_TYPE_INVALID)) {
    ADD_FAILURE() << "RegisterStatusNotifierItem without a service";
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  Message reply(dbus_message_new_method_return(message));
  dbus_connection_send(conn_.get(), reply.get(), nullptr);
  std::lock_guard lock(mu_);
  // Kept exactly as the caller sent it, so it has to be the bus name for the erase above to find
  // it. A repeated registration leaves the set as it is and still raises the count.
  state_.items.insert(service);
  ++state_.registrations;
  changed_.notify_all();
  // Had the call been left unhandled, libdbus would answer it with an UnknownMethod error.
  return DBUS_HANDLER_RESULT_HANDLED;
}

Host::Host() : conn_(ConnectSession()) {}

// A caller that passes `error` expects that the call may fail and judges the name itself, empty on
// success; otherwise a missing reply fails the test here.
Message Host::Call(const std::string& destination, const char* path, const char* interface, const char* method,
                   const std::function<void(DBusMessageIter*)>& args, std::string* error) {
  Message call(dbus_message_new_method_call(destination.c_str(), path, interface, method));
  if (args) {
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    args(&iter);
  }
  BusError failure;
  // An error reply comes back as null with `failure` set. Signals that arrive during the wait stay
  // queued for WaitSignal.
  Message reply(dbus_connection_send_with_reply_and_block(conn_.get(), call.get(), 20000, failure.get()));
  if (error != nullptr) {
    *error = failure.name();
  } else {
    EXPECT_TRUE(reply) << method << ": " << failure.text();
  }
  return reply;
}

bool Host::NameHasOwner(const std::string& name) {
  BusError error;
  // The call answers false for a free name and for a failed question alike; the error tells them
  // apart.
  const bool owned = dbus_bus_name_has_owner(conn_.get(), name.c_str(), error.get());
  EXPECT_FALSE(error.set()) << error.text();
  return owned;
}

// Asks for the tree from the root (parent 0) to its full depth (-1). When the call fails, the
// entry is empty and `revision` keeps its old value.
MenuEntry Host::Layout(const std::string& item, std::uint32_t& revision, const std::vector<const char*>& names) {
  Message reply = Call(item, kMenuPath, kMenuInterface, "GetLayout", [&](DBusMessageIter* args) {
    const dbus_int32_t parent = 0;
    const dbus_int32_t depth = -1;
    dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &parent);
    dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &depth);
    DBusMessageIter array;
    // The array is opened and closed even when `names` is empty, since the method's signature
    // requires it.
    dbus_message_iter_open_container(args, DBUS_TYPE_ARRAY, "s", &array);
    for (const char* name : names) dbus_message_iter_append_basic(&array, DBUS_TYPE_STRING, &name);
    dbus_message_iter_close_container(args, &array);
  });
  if (!reply) return {};
  EXPECT_TRUE(dbus_message_has_signature(reply.get(), "u(ia{sv}av)"));
  DBusMessageIter args;
  dbus_message_iter_init(reply.get(), &args);
  revision = static_cast<std::uint32_t>(std::stoul(ReadValue(&args)));
  dbus_message_iter_next(&args);
  return ReadLayout(&args);
}

// Passing `error` on to Call lets a test expect a refusal without failing.
std::string Host::Click(const std::string& item, dbus_int32_t id) {
  std::string error;
  Call(
      item, kMenuPath, kMenuInterface, "Event",
      [&](DBusMessageIter* args) {
        const char* clicked = "clicked";
        const dbus_uint32_t timestamp = 0;
        dbus_message_iter_append_basic(args, DBUS_TYPE_INT32, &id);
        dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &clicked);
        DBusMessageIter data;
        // The variant is opened with the signature of the value it will hold, and closed before
        // `args` takes the next argument.
        dbus_message_iter_open_container(args, DBUS_TYPE_VARIANT, "s", &data);
        const char* none = "";
        dbus_message_iter_append_basic(&data, DBUS_TYPE_STRING, &none);
        dbus_message_iter_close_container(args, &data);
        dbus_message_iter_append_basic(args, DBUS_TYPE_UINT32, &timestamp);
      },
      &error);
  return error;
}

Message Host::Property(const std::string& item, const char* name) {
  return Call(item, kItemPath, DBUS_INTERFACE_PROPERTIES, "Get", [&](DBusMessageIter* args) {
    dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &kItemInterface);
    dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &name);
  });
}

// The property is a struct (sa(iiay)ss), so title and text are its third and fourth fields. A
// failed call gives two empty strings.
std::pair<std::string, std::string> Host::ToolTip(const std::string& item) {
  const Message tip = Property(item, "ToolTip");
  if (!tip || !dbus_message_has_signature(tip.get(), "v")) return {};
  DBusMessageIter args;
  DBusMessageIter variant;
  DBusMessageIter fields;
  dbus_message_iter_init(tip.get(), &args);
  dbus_message_iter_recurse(&args, &variant);
  dbus_message_iter_recurse(&variant, &fields);
  dbus_message_iter_next(&fields);  // the icon's name
  dbus_message_iter_next(&fields);  // its pixmaps
  std::pair<std::string, std::string> out;
  out.first = ReadValue(&fields);
  dbus_message_iter_next(&fields);
  out.second = ReadValue(&fields);
  return out;
}

// With an error argument, add_match blocks until the bus has answered, so signals sent after this
// returns are matched. Earlier ones are lost.
void Host::Subscribe(const char* interface) {
  BusError error;
  dbus_bus_add_match(conn_.get(), ("type='signal',interface='" + std::string(interface) + "'").c_str(), error.get());
  EXPECT_FALSE(error.set()) << error.text();
}

// Messages popped on the way to `member` are dropped, so signals have to be awaited in the order
// they are sent. The interface is not compared, just the member.
Message Host::WaitSignal(const char* member) {
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // The queue is emptied before the socket is read, because an earlier blocking call may have
    // left the signal there.
    while (Message message{dbus_connection_pop_message(conn_.get())}) {
      if (dbus_message_get_type(message.get()) == DBUS_MESSAGE_TYPE_SIGNAL &&
          std::strcmp(dbus_message_get_member(message.get()), member) == 0) {
        return message;
      }
    }
    dbus_connection_read_write(conn_.get(), 100);
  }
  return nullptr;
}

// Unwraps one level of variant and leaves the caller's iterator where it was, so callers step on
// with dbus_message_iter_next. A type without a case is given as its signature: a tooltip struct
// reads "<(sa(iiay)ss)>".
Value ReadValue(DBusMessageIter* iter) {
  DBusMessageIter inner;
  if (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(iter, &inner);
    iter = &inner;
  }
  switch (dbus_message_iter_get_arg_type(iter)) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
      const char* s = nullptr;
      dbus_message_iter_get_basic(iter, &s);
      // `s` points into the message; the returned string is a copy that outlives it.
      return s;
    }
    case DBUS_TYPE_BOOLEAN: {
      dbus_bool_t b = FALSE;
      dbus_message_iter_get_basic(iter, &b);
      return b ? "true" : "false";
    }
    case DBUS_TYPE_INT32: {
      dbus_int32_t n = 0;
      dbus_message_iter_get_basic(iter, &n);
      return std::to_string(n);
    }
    case DBUS_TYPE_UINT32: {
      dbus_uint32_t n = 0;
      dbus_message_iter_get_basic(iter, &n);
      return std::to_string(n);
    }
    default: {
      char* signature = dbus_message_iter_get_signature(iter);
      const Value value = "<" + std::string(signature) + ">";
      dbus_free(signature);
      return value;
    }
  }
}

// Expects the iterator on the array itself. The loop stops at the first element that is not a dict
// entry, which includes the end, so an empty array gives an empty map.
Values ReadDict(DBusMessageIter* iter) {
  Values values;
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&array)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&array, &entry);
    const Value name = ReadValue(&entry);
    dbus_message_iter_next(&entry);
    values[name] = ReadValue(&entry);
  }
  return values;
}

// Reads one (ia{sv}av) struct: id, properties, children. The iterator must stand on the struct.
MenuEntry ReadLayout(DBusMessageIter* iter) {
  MenuEntry entry;
  DBusMessageIter fields;
  dbus_message_iter_recurse(iter, &fields);
  entry.id = std::stoi(ReadValue(&fields));
  dbus_message_iter_next(&fields);
  entry.properties = ReadDict(&fields);
  dbus_message_iter_next(&fields);
  DBusMessageIter children;
  dbus_message_iter_recurse(&fields, &children);
  // Children travel as variants, so there is one recurse here to open the variant, and another
  // inside the nested ReadLayout to open its struct. An entry without children ends the recursion.
  for (; dbus_message_iter_get_arg_type(&children) == DBUS_TYPE_VARIANT; dbus_message_iter_next(&children)) {
    DBusMessageIter child;
    dbus_message_iter_recurse(&children, &child);
    entry.children.push_back(ReadLayout(&child));
  }
  return entry;
}

std::vector<Pixmap> ReadPixmaps(DBusMessageIter* iter) {
  std::vector<Pixmap> pixmaps;
  DBusMessageIter array;
  dbus_message_iter_recurse(iter, &array);
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&array)) {
    DBusMessageIter fields;
    dbus_message_iter_recurse(&array, &fields);
    Pixmap pixmap;
    pixmap.width = std::stoi(ReadValue(&fields));
    dbus_message_iter_next(&fields);
    pixmap.height = std::stoi(ReadValue(&fields));
    dbus_message_iter_next(&fields);
    DBusMessageIter bytes;
    dbus_message_iter_recurse(&fields, &bytes);
    const char* data = nullptr;
    int length = 0;
    // Gives a pointer into the message and a length. The copy below needs that length, as pixel
    // bytes may be zero.
    dbus_message_iter_get_fixed_array(&bytes, &data, &length);
    pixmap.argb.assign(data, static_cast<std::size_t>(length));
    pixmaps.push_back(std::move(pixmap));
  }
  return pixmaps;
}

}  // namespace orbika::testing
