#pragma once

// libdbus ownership and message-writing helpers shared by the Linux D-Bus clients (secret_service.cpp,
// tray.cpp). Internal to src/platform/linux.

#include <dbus/dbus.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace orbika::platform::dbus {

struct MessageUnref {
  void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

struct ConnectionClose {
  void operator()(DBusConnection* conn) const {
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
  }
};
using Connection = std::unique_ptr<DBusConnection, ConnectionClose>;

class BusError {
 public:
  BusError() { dbus_error_init(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { dbus_error_free(&error_); }

  DBusError* get() { return &error_; }
  std::string text() const { return dbus_error_is_set(&error_) ? error_.message : "unknown failure"; }

 private:
  DBusError error_;
};

// A private connection to the bus at `address`, registered on it, so that the shared connection
// other libraries in the process use is never touched. Errors carry libdbus's text alone.
Result<Connection> ConnectPrivate(const std::string& address);

// A container being written into a message; abandoned unless closed, so that a failed write leaks
// nothing.
class Container {
 public:
  Container(DBusMessageIter* parent, int type, const char* signature)
      : parent_(parent), opened_(dbus_message_iter_open_container(parent, type, signature, &iter_)) {}
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  ~Container() { dbus_message_iter_abandon_container_if_open(parent_, &iter_); }

  bool opened() const { return opened_; }
  DBusMessageIter* iter() { return &iter_; }
  bool close() { return dbus_message_iter_close_container(parent_, &iter_); }

 private:
  DBusMessageIter* parent_;
  DBusMessageIter iter_ = DBUS_MESSAGE_ITER_INIT_CLOSED;
  bool opened_;
};

// The writers fail only when memory runs out. libdbus aborts the process on a string that is not
// UTF-8: strings from outside are checked (IsText) before they get here.

inline bool AppendString(DBusMessageIter* args, const char* s) {
  return dbus_message_iter_append_basic(args, DBUS_TYPE_STRING, &s);
}

inline bool AppendPath(DBusMessageIter* args, const char* path) {
  return dbus_message_iter_append_basic(args, DBUS_TYPE_OBJECT_PATH, &path);
}

// Text that libdbus accepts as a string: UTF-8 without NUL.
bool IsText(const std::string& s);

// A value of type `signature` in a variant, written by `write`.
template <class Write>
bool AppendVariant(DBusMessageIter* args, const char* signature, Write write) {
  Container variant(args, DBUS_TYPE_VARIANT, signature);
  return variant.opened() && write(variant.iter()) && variant.close();
}

// Serving objects: every answer below is null only when memory ran out.

// The error `name` in answer to `call`.
Message ErrorReply(DBusMessage* call, const char* name, const std::string& text);

// The answer to `call` with the arguments that `write` appends.
template <class Write>
Message Reply(DBusMessage* call, Write write) {
  Message reply(dbus_message_new_method_return(call));
  if (!reply) return nullptr;
  DBusMessageIter args;
  dbus_message_iter_init_append(reply.get(), &args);
  if (!write(&args)) return ErrorReply(call, DBUS_ERROR_NO_MEMORY, "out of memory");
  return reply;
}

// A read-only property of a served object.
struct Property {
  const char* name;
  const char* signature;
  std::function<bool(DBusMessageIter*)> write;
};

// The answer to a call of org.freedesktop.DBus.Properties (Get, GetAll; Set is refused) on an object
// with one interface that has `properties`.
Message AnswerProperties(DBusMessage* call, const char* interface, const std::vector<Property>& properties);

// The answer to org.freedesktop.DBus.Introspectable.Introspect on an object with the interface
// described by `interfaceXML` besides the standard ones.
Message AnswerIntrospect(DBusMessage* call, const char* interfaceXML);

}  // namespace orbika::platform::dbus
