/*
 * Answers the calls that a desktop's menu host makes on an exported com.canonical.dbusmenu object,
 * and builds the signal that tells it the layout changed. The menu is flat: id 0 is the root and
 * id n is layout.items[n - 1], so an id means something only together with the Layout passed in.
 * Answer picks the interface, answerMenu matches member and signature, the readers take the
 * arguments in order and the append functions write the reply. Nothing is kept here between calls;
 * clicks are not acted on but added to the caller's clicked list.
 */
#include "platform/linux/dbus_menu.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace orbika::platform::dbusmenu {
namespace {

using dbus::AppendString;
using dbus::AppendVariant;
using dbus::Container;
using dbus::ErrorReply;
using dbus::Message;
using dbus::Reply;

// Must match what appendLayout writes, since each child is wrapped in a variant opened with this
// signature.
constexpr const char* kLayoutSignature = "(ia{sv}av)";

// Hosts learn the interface from this text, so it has to stay in step with the signatures tested
// in answerMenu and with the list in properties().
constexpr const char* kInterfaceXML = R"xml( <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout"><arg type="i" name="parentId" direction="in"/><arg type="i" name="recursionDepth" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="u" name="revision" direction="out"/><arg type="(ia{sv}av)" name="layout" direction="out"/></method>
  <method name="GetGroupProperties"><arg type="ai" name="ids" direction="in"/><arg type="as" name="propertyNames" direction="in"/><arg type="a(ia{sv})" name="properties" direction="out"/></method>
  <method name="GetProperty"><arg type="i" name="id" direction="in"/><arg type="s" name="name" direction="in"/><arg type="v" name="value" direction="out"/></method>
  <method name="Event"><arg type="i" name="id" direction="in"/><arg type="s" name="eventId" direction="in"/><arg type="v" name="data" direction="in"/><arg type="u" name="timestamp" direction="in"/></method>
  <method name="EventGroup"><arg type="a(isvu)" name="events" direction="in"/><arg type="ai" name="idErrors" direction="out"/></method>
  <method name="AboutToShow"><arg type="i" name="id" direction="in"/><arg type="b" name="needUpdate" direction="out"/></method>
  <method name="AboutToShowGroup"><arg type="ai" name="ids" direction="in"/><arg type="ai" name="updatesNeeded" direction="out"/><arg type="ai" name="idErrors" direction="out"/></method>
  <signal name="LayoutUpdated"><arg type="u" name="revision"/><arg type="i" name="parent"/></signal>
  <signal name="ItemsPropertiesUpdated"><arg type="a(ia{sv})" name="updatedProps"/><arg type="a(ias)" name="removedProps"/></signal>
 </interface>
)xml";

// One property of a menu entry: text, or a flag.
struct Value {
  // Not copied, so it must outlive the Value; valuesOf uses string literals.
  const char* name;
  std::string text;
  bool flag = false;
  bool isFlag = false;
};

bool appendValue(DBusMessageIter* out, const Value& value) {
  if (value.isFlag) {
    // libdbus reads a boolean through a pointer to a 32-bit dbus_bool_t, so the address of a
    // one-byte C++ bool must not be passed. The writer runs before AppendVariant returns, which
    // keeps the reference to this local valid.
    const dbus_bool_t flag = value.flag ? TRUE : FALSE;
    return AppendVariant(out, DBUS_TYPE_BOOLEAN_AS_STRING, [&](DBusMessageIter* v) {
      return dbus_message_iter_append_basic(v, DBUS_TYPE_BOOLEAN, &flag);
    });
  }
  return AppendVariant(out, DBUS_TYPE_STRING_AS_STRING,
                       [&](DBusMessageIter* v) { return AppendString(v, value.text.c_str()); });
}

// A single underscore marks the next letter as the keyboard mnemonic; a literal one is doubled.
std::string menuLabel(std::string_view label) {
  // For example "Save_as" becomes "Save__as", which the host shows with one underscore and no
  // mnemonic.
  std::string out;
  for (const char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

bool known(const Layout& layout, dbus_int32_t id) {
  // The upper bound is inclusive because item ids start at 1: with three items, 0 to 3 are known,
  // while -1 and 4 are not. Code that indexes layout.items relies on this check.
  return id >= 0 && static_cast<std::size_t>(id) <= layout.items.size();
}

// The properties of entry `id` (0 is the root), which must be known.
std::vector<Value> valuesOf(const Layout& layout, dbus_int32_t id) {
  if (id == 0) return {{.name = "children-display", .text = "submenu"}};
  const TrayMenuItem& item = layout.items[static_cast<std::size_t>(id) - 1];
  // A separator carries no label or enabled flag, so asking for either through GetProperty gives
  // the "no such property" error.
  if (item.separator) return {{.name = "type", .text = "separator"}};
  return {{.name = "label", .text = menuLabel(item.label)}, {.name = "enabled", .flag = item.enabled, .isFlag = true}};
}

// a{sv} of the properties of `id` that `names` asks for (every one when it is empty).
bool appendValues(DBusMessageIter* out, const Layout& layout, dbus_int32_t id, const std::vector<std::string>& names) {
  Container dict(out, DBUS_TYPE_ARRAY, "{sv}");
  if (!dict.opened()) return false;
  for (const Value& value : valuesOf(layout, id)) {
    // The loop runs over the entry's own values, so unknown names are ignored and a name asked for
    // twice is still written once.
    if (!names.empty() && std::find(names.begin(), names.end(), value.name) == names.end()) continue;
    Container entry(dict.iter(), DBUS_TYPE_DICT_ENTRY, nullptr);
    if (!entry.opened() || !AppendString(entry.iter(), value.name) || !appendValue(entry.iter(), value) ||
        !entry.close()) {
      return false;
    }
  }
  return dict.close();
}

// (ia{sv}av): entry `id` with its children down to `depth` levels (-1: all).
bool appendLayout(DBusMessageIter* out, const Layout& layout, dbus_int32_t id, int depth,
                  const std::vector<std::string>& names) {
  // The fields must be written in signature order: id, properties, children. On a failed write the
  // open containers are abandoned from the inside out as they leave scope.
  Container entry(out, DBUS_TYPE_STRUCT, nullptr);
  if (!entry.opened() || !dbus_message_iter_append_basic(entry.iter(), DBUS_TYPE_INT32, &id) ||
      !appendValues(entry.iter(), layout, id, names)) {
    return false;
  }
  // The array is written even for an entry without children, because the struct's signature
  // requires the field.
  Container children(entry.iter(), DBUS_TYPE_ARRAY, DBUS_TYPE_VARIANT_AS_STRING);
  if (!children.opened()) return false;
  // Only the root has children, so the recursion goes one level deep at most. With depth 0 the
  // root comes alone; with 1 its entries follow and receive 0; with -1 the test passes as well, so
  // all of them are listed.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
      const auto child = static_cast<dbus_int32_t>(i + 1);
      if (!AppendVariant(children.iter(), kLayoutSignature,
                         [&](DBusMessageIter* v) { return appendLayout(v, layout, child, depth - 1, names); })) {
        return false;
      }
    }
  }
  // The inner container has to be closed before the one that holds it.
  return children.close() && entry.close();
}

bool appendInts(DBusMessageIter* out, const std::vector<dbus_int32_t>& ints) {
  Container array(out, DBUS_TYPE_ARRAY, DBUS_TYPE_INT32_AS_STRING);
  if (!array.opened()) return false;
  for (const dbus_int32_t n : ints) {
    if (!dbus_message_iter_append_basic(array.iter(), DBUS_TYPE_INT32, &n)) return false;
  }
  return array.close();
}

// The readers run on arguments whose signature has been checked.

template <class T>
T readBasic(DBusMessageIter* args) {
  // For a string, the value is a pointer into the message, valid only as long as the message is.
  // The iterator moves on afterwards, so successive calls yield successive arguments.
  T value{};
  dbus_message_iter_get_basic(args, &value);
  dbus_message_iter_next(args);
  return value;
}

std::vector<std::string> readStrings(DBusMessageIter* args) {
  std::vector<std::string> strings;
  DBusMessageIter array;
  dbus_message_iter_recurse(args, &array);
  // At the end of the array, or at once when it is empty, the type reads as invalid and the loop
  // stops.
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING; dbus_message_iter_next(&array)) {
    const char* s = nullptr;
    dbus_message_iter_get_basic(&array, &s);
    strings.emplace_back(s);
  }
  // Recursing leaves the outer iterator on the array itself, so it is stepped past it here for the
  // next reader.
  dbus_message_iter_next(args);
  return strings;
}

std::vector<dbus_int32_t> readInts(DBusMessageIter* args) {
  std::vector<dbus_int32_t> ints;
  DBusMessageIter array;
  dbus_message_iter_recurse(args, &array);
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_INT32; dbus_message_iter_next(&array)) {
    ints.push_back(readBasic<dbus_int32_t>(&array));
  }
  dbus_message_iter_next(args);
  return ints;
}

// An event (isvu) on entry `id`: false when there is no such entry.
bool event(const Layout& layout, dbus_int32_t id, const char* eventId, std::vector<std::string>& clicked) {
  if (!known(layout, id)) return false;
  // Events other than a click, and any event on the root, are accepted without effect, so the host
  // gets no error for them.
  if (id == 0 || std::strcmp(eventId, "clicked") != 0) return true;
  const TrayMenuItem& item = layout.items[static_cast<std::size_t>(id) - 1];
  // A click on a disabled entry or a separator is dropped but still counts as handled. What is
  // recorded is the item's own string id, not its number in the menu.
  if (item.enabled && !item.separator) clicked.push_back(item.id);
  return true;
}

// Used where a call names a single entry; the group calls report or skip unknown ids instead.
Message noSuchItem(DBusMessage* call) { return ErrorReply(call, DBUS_ERROR_INVALID_ARGS, "no such menu item"); }

Message answerMenu(DBusMessage* call, const Layout& layout, std::vector<std::string>& clicked) {
  const char* member = dbus_message_get_member(call);
  // Name and full signature must both match before any argument is read, since the readers check
  // no types themselves. A known method with wrong arguments falls through to the error at the
  // end.
  const auto is = [&](const char* name, const char* signature) {
    return std::strcmp(member, name) == 0 && dbus_message_has_signature(call, signature);
  };
  DBusMessageIter args;
  // The result can be ignored: a call without arguments matches none of the signatures below, so
  // nothing is read from the iterator.
  dbus_message_iter_init(call, &args);
  if (is("GetLayout", "iias")) {
    // The three reads are separate statements because each advances the iterator, and their order
    // must follow "iias".
    const auto parent = readBasic<dbus_int32_t>(&args);
    const auto depth = readBasic<dbus_int32_t>(&args);
    const auto names = readStrings(&args);
    if (!known(layout, parent)) return noSuchItem(call);
    return Reply(call, [&](DBusMessageIter* out) {
      // The revision goes out with the layout it describes, so a host can compare it with the one
      // announced by LayoutUpdated.
      return dbus_message_iter_append_basic(out, DBUS_TYPE_UINT32, &layout.revision) &&
             appendLayout(out, layout, parent, depth, names);
    });
  }
  if (is("GetGroupProperties", "aias")) {
    auto ids = readInts(&args);
    const auto names = readStrings(&args);
    // No ids asks for every entry.
    if (ids.empty()) {
      // The inclusive bound takes in the root: three items give the ids 0, 1, 2 and 3.
      for (std::size_t i = 0; i <= layout.items.size(); ++i) ids.push_back(static_cast<dbus_int32_t>(i));
    }
    return Reply(call, [&](DBusMessageIter* out) {
      Container array(out, DBUS_TYPE_ARRAY, "(ia{sv})");
      if (!array.opened()) return false;
      for (const dbus_int32_t id : ids) {
        // An unknown id is left out of the reply rather than failing the whole group.
        if (!known(layout, id)) continue;
        Container entry(array.iter(), DBUS_TYPE_STRUCT, nullptr);
        if (!entry.opened() || !dbus_message_iter_append_basic(entry.iter(), DBUS_TYPE_INT32, &id) ||
            !appendValues(entry.iter(), layout, id, names) || !entry.close()) {
          return false;
        }
      }
      return array.close();
    });
  }
  if (is("GetProperty", "is")) {
    const auto id = readBasic<dbus_int32_t>(&args);
    const std::string name = readBasic<const char*>(&args);
    if (!known(layout, id)) return noSuchItem(call);
    for (const Value& value : valuesOf(layout, id)) {
      // The value belongs to the temporary vector of this loop; that is enough because Reply runs
      // the writer before it returns.
      if (name == value.name) return Reply(call, [&](DBusMessageIter* out) { return appendValue(out, value); });
    }
    return ErrorReply(call, DBUS_ERROR_INVALID_ARGS, "no such property");
  }
  if (is("Event", "isvu")) {
    const auto id = readBasic<dbus_int32_t>(&args);
    // The event's data and timestamp, the last two arguments, are not needed and stay unread.
    const char* eventId = readBasic<const char*>(&args);
    if (!event(layout, id, eventId, clicked)) return noSuchItem(call);
    return Reply(call, [](DBusMessageIter*) { return true; });
  }
  if (is("EventGroup", "a(isvu)")) {
    // One bad id does not stop the others: in a menu of three entries, events on 2 and 9 handle
    // the first and return 9 in the error list.
    std::vector<dbus_int32_t> errors;
    DBusMessageIter array;
    dbus_message_iter_recurse(&args, &array);
    for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT; dbus_message_iter_next(&array)) {
      // Each struct gets its own iterator, so leaving its last two fields unread does not disturb
      // the walk over the array.
      DBusMessageIter fields;
      dbus_message_iter_recurse(&array, &fields);
      const auto id = readBasic<dbus_int32_t>(&fields);
      if (!event(layout, id, readBasic<const char*>(&fields), clicked)) errors.push_back(id);
    }
    return Reply(call, [&](DBusMessageIter* out) { return appendInts(out, errors); });
  }
  // The menu never changes on opening: nothing needs updating.
  if (is("AboutToShow", "i")) {
    if (!known(layout, readBasic<dbus_int32_t>(&args))) return noSuchItem(call);
    return Reply(call, [](DBusMessageIter* out) {
      const dbus_bool_t needUpdate = FALSE;
      return dbus_message_iter_append_basic(out, DBUS_TYPE_BOOLEAN, &needUpdate);
    });
  }
  if (is("AboutToShowGroup", "ai")) {
    std::vector<dbus_int32_t> errors;
    for (const dbus_int32_t id : readInts(&args)) {
      if (!known(layout, id)) errors.push_back(id);
    }
    // The two arrays are positional: first the entries that need an update, empty here, then the
    // ids that were not found.
    return Reply(call, [&](DBusMessageIter* out) { return appendInts(out, {}) && appendInts(out, errors); });
  }
  return ErrorReply(call, DBUS_ERROR_UNKNOWN_METHOD, "no such method, or unexpected arguments");
}

// The signature of each property must describe exactly what its writer appends, because
// AppendVariant opens the variant with it.
std::vector<dbus::Property> properties() {
  return {
      {"Version", DBUS_TYPE_UINT32_AS_STRING,
       [](DBusMessageIter* v) {
         const dbus_uint32_t version = 3;
         return dbus_message_iter_append_basic(v, DBUS_TYPE_UINT32, &version);
       }},
      {"TextDirection", DBUS_TYPE_STRING_AS_STRING, [](DBusMessageIter* v) { return AppendString(v, "ltr"); }},
      {"Status", DBUS_TYPE_STRING_AS_STRING, [](DBusMessageIter* v) { return AppendString(v, "normal"); }},
      {"IconThemePath", "as",
       [](DBusMessageIter* v) {
         // No extra icon directory is offered, but the property still needs a value, so an empty
         // array is opened and closed.
         Container none(v, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING_AS_STRING);
         return none.opened() && none.close();
       }},
  };
}

}  // namespace

Message Answer(DBusMessage* call, const Layout& layout, std::vector<std::string>& clicked) {
  const char* interface = dbus_message_get_interface(call);
  // D-Bus lets a caller omit the interface; such a call is taken as one for the menu, so a bare
  // "Get" or "Introspect" ends in the unknown-method error.
  if (interface == nullptr || std::strcmp(interface, kInterface) == 0) return answerMenu(call, layout, clicked);
  if (std::strcmp(interface, DBUS_INTERFACE_PROPERTIES) == 0) {
    return dbus::AnswerProperties(call, kInterface, properties());
  }
  if (dbus_message_is_method_call(call, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
    return dbus::AnswerIntrospect(call, kInterfaceXML);
  }
  return ErrorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, "no such interface");
}

Message LayoutUpdated(const char* path, std::uint32_t revision) {
  Message signal(dbus_message_new_signal(path, kInterface, "LayoutUpdated"));
  const dbus_uint32_t rev = revision;
  // Parent 0 is the root, which tells the host to fetch the whole menu again rather than one
  // branch.
  const dbus_int32_t parent = 0;
  // The values are passed by address and read as 32 bits each, hence the libdbus-typed locals; the
  // closing DBUS_TYPE_INVALID ends the argument list. If this fails, the unfinished signal is
  // released and the caller gets null.
  if (!signal ||
      !dbus_message_append_args(signal.get(), DBUS_TYPE_UINT32, &rev, DBUS_TYPE_INT32, &parent, DBUS_TYPE_INVALID)) {
    return nullptr;
  }
  return signal;
}

}  // namespace orbika::platform::dbusmenu
