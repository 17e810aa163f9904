/*
 * Opens a private bus connection for a client and builds the standard replies that a served object
 * owes its callers. The two answer functions inspect a call and hand a writer to Reply, which
 * creates the message and runs the writer at once; refusals go through ErrorReply instead. No
 * state is kept between calls, and sending the returned message is left to the caller.
 */
#include "platform/linux/dbus.h"

#include <cstring>

namespace orbika::platform::dbus {

Result<Connection> ConnectPrivate(const std::string& address) {
  BusError error;
  Connection conn(dbus_connection_open_private(address.c_str(), error.get()));
  if (!conn) return Error::New(error.text());
  // By default libdbus ends the process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(conn.get(), FALSE);
  // If registration fails, conn's deleter closes the connection as well as dropping the reference,
  // which libdbus requires for a private one.
  if (!dbus_bus_register(conn.get(), error.get())) return Error::New(error.text());
  return conn;
}

bool IsText(const std::string& s) {
  // The NUL search has to come first: validation stops at the first NUL, so "a\0b" would pass as
  // plain "a" and later be sent cut short.
  return s.find('\0') == std::string::npos && dbus_validate_utf8(s.c_str(), nullptr);
}

Message ErrorReply(DBusMessage* call, const char* name, const std::string& text) {
  return Message(dbus_message_new_error(call, name, text.c_str()));
}

Message AnswerProperties(DBusMessage* call, const char* interface, const std::vector<Property>& properties) {
  // Set is refused before its arguments are looked at, so even a malformed one gets the read-only
  // error.
  if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Set")) {
    return ErrorReply(call, DBUS_ERROR_PROPERTY_READ_ONLY, "every property is read-only");
  }
  const bool getAll = dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "GetAll");
  if (!getAll && !dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Get")) {
    return ErrorReply(call, DBUS_ERROR_UNKNOWN_METHOD, "no such method");
  }
  // The reads below take string pointers without checking types, so the exact signature must be
  // established first: one string for GetAll, two for Get.
  if (!dbus_message_has_signature(call, getAll ? "s" : "ss")) {
    return ErrorReply(call, DBUS_ERROR_INVALID_ARGS, "unexpected arguments");
  }
  DBusMessageIter args;
  dbus_message_iter_init(call, &args);
  const char* asked = nullptr;
  dbus_message_iter_get_basic(&args, &asked);
  if (std::strcmp(asked, interface) != 0) {
    return ErrorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, "no such interface");
  }
  if (getAll) {
    return Reply(call, [&](DBusMessageIter* out) {
      Container dict(out, DBUS_TYPE_ARRAY, "{sv}");
      if (!dict.opened()) return false;
      for (const auto& property : properties) {
        // Each entry lives for one pass, so it is closed before the next opens. On failure it is
        // destroyed before dict, which abandons the inner container ahead of the outer one.
        Container entry(dict.iter(), DBUS_TYPE_DICT_ENTRY, nullptr);
        if (!entry.opened() || !AppendString(entry.iter(), property.name) ||
            !AppendVariant(entry.iter(), property.signature, property.write) || !entry.close()) {
          return false;
        }
      }
      return dict.close();
    });
  }
  dbus_message_iter_next(&args);
  const char* name = nullptr;
  dbus_message_iter_get_basic(&args, &name);
  for (const auto& property : properties) {
    if (std::strcmp(property.name, name) == 0) {
      return Reply(call, [&](DBusMessageIter* out) { return AppendVariant(out, property.signature, property.write); });
    }
  }
  return ErrorReply(call, DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
}

Message AnswerIntrospect(DBusMessage* call, const char* interfaceXML) {
  // interfaceXML is pasted in unescaped, so it must be a complete, well-formed interface element.
  const std::string xml = std::string(DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE) +
                          "<node>\n"
                          " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                          "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
                          " </interface>\n"
                          " <interface name=\"org.freedesktop.DBus.Properties\">\n"
                          "  <method name=\"Get\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
                          "direction=\"in\"/><arg type=\"v\" direction=\"out\"/></method>\n"
                          "  <method name=\"GetAll\"><arg type=\"s\" direction=\"in\"/><arg type=\"a{sv}\" "
                          "direction=\"out\"/></method>\n"
                          "  <method name=\"Set\"><arg type=\"s\" direction=\"in\"/><arg type=\"s\" "
                          "direction=\"in\"/><arg type=\"v\" direction=\"in\"/></method>\n"
                          " </interface>\n" +
                          interfaceXML + "</node>\n";
  return Reply(call, [&](DBusMessageIter* out) { return AppendString(out, xml.c_str()); });
}

}  // namespace orbika::platform::dbus
