#include "platform/linux/secret_service.h"

#include <string.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "platform/linux/dbus.h"

namespace orbika::platform::secret_service {
namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
// The path that stands for "no object", as in "no prompt needed".
constexpr std::string_view kNoObject = "/";

// A keyring daemon that is stuck must not stop the agent for long.
constexpr int kCallTimeoutMs = 5000;
// Time for the person at the screen to answer an unlock prompt.
constexpr auto kPromptLimit = 60s;

Error failure(std::string_view what) { return Error::New("secret service: " + std::string(what)); }

using dbus::AppendPath;
using dbus::AppendString;
using dbus::BusError;
using dbus::Connection;
using dbus::Container;
using dbus::Message;

Error busFailure(const BusError& error) { return failure(error.text()); }

Result<Connection> connect(const std::string& address) {
  auto conn = dbus::ConnectPrivate(address);
  if (!conn) return failure(conn.error().Text());
  return conn;
}

bool isText(const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (!dbus::IsText(name) || !dbus::IsText(value)) return false;
  }
  return true;
}

// The writers below fail only when memory runs out.

bool appendPaths(DBusMessageIter* args, const std::vector<std::string>& paths) {
  Container array(args, DBUS_TYPE_ARRAY, DBUS_TYPE_OBJECT_PATH_AS_STRING);
  if (!array.opened()) return false;
  for (const auto& path : paths) {
    if (!AppendPath(array.iter(), path.c_str())) return false;
  }
  return array.close();
}

bool appendBytes(DBusMessageIter* args, std::string_view bytes) {
  Container array(args, DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE_AS_STRING);
  const char* data = bytes.data();
  return array.opened() &&
         (bytes.empty() ||
          dbus_message_iter_append_fixed_array(array.iter(), DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()))) &&
         array.close();
}

// a{ss}
bool appendAttributes(DBusMessageIter* args, const Attributes& attributes) {
  Container dict(args, DBUS_TYPE_ARRAY, "{ss}");
  if (!dict.opened()) return false;
  for (const auto& [name, value] : attributes) {
    Container entry(dict.iter(), DBUS_TYPE_DICT_ENTRY, nullptr);
    if (!entry.opened() || !AppendString(entry.iter(), name.c_str()) || !AppendString(entry.iter(), value.c_str()) ||
        !entry.close()) {
      return false;
    }
  }
  return dict.close();
}

// One {sv} entry of a property dictionary; `write` writes the value of type `signature`.
template <class Write>
bool appendProperty(DBusMessageIter* dict, const char* name, const char* signature, Write write) {
  Container entry(dict, DBUS_TYPE_DICT_ENTRY, nullptr);
  if (!entry.opened() || !AppendString(entry.iter(), name)) return false;
  Container variant(entry.iter(), DBUS_TYPE_VARIANT, signature);
  return variant.opened() && write(variant.iter()) && variant.close() && entry.close();
}

bool appendItemProperties(DBusMessageIter* args, const Attributes& attributes, const std::string& label) {
  Container dict(args, DBUS_TYPE_ARRAY, "{sv}");
  return dict.opened() &&
         appendProperty(dict.iter(), "org.freedesktop.Secret.Item.Label", DBUS_TYPE_STRING_AS_STRING,
                        [&](DBusMessageIter* value) { return AppendString(value, label.c_str()); }) &&
         appendProperty(dict.iter(), "org.freedesktop.Secret.Item.Attributes", "a{ss}",
                        [&](DBusMessageIter* value) { return appendAttributes(value, attributes); }) &&
         dict.close();
}

// (oayays): session, parameters (none for a plain session), value, content type.
bool appendSecret(DBusMessageIter* args, const char* session, std::string_view secret) {
  Container secretStruct(args, DBUS_TYPE_STRUCT, nullptr);
  return secretStruct.opened() && AppendPath(secretStruct.iter(), session) && appendBytes(secretStruct.iter(), {}) &&
         appendBytes(secretStruct.iter(), secret) && AppendString(secretStruct.iter(), "text/plain") &&
         secretStruct.close();
}

// The readers below run on replies whose signature has been checked.

std::string readPath(DBusMessageIter* args) {
  const char* path = nullptr;
  dbus_message_iter_get_basic(args, &path);
  return path;
}

std::vector<std::string> readPaths(DBusMessageIter* args) {
  std::vector<std::string> paths;
  DBusMessageIter array;
  dbus_message_iter_recurse(args, &array);
  for (; dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_OBJECT_PATH; dbus_message_iter_next(&array)) {
    paths.push_back(readPath(&array));
  }
  return paths;
}

// The reply's argument at `index`.
DBusMessageIter argument(DBusMessage* reply, int index) {
  DBusMessageIter args;
  dbus_message_iter_init(reply, &args);
  for (int i = 0; i < index; ++i) dbus_message_iter_next(&args);
  return args;
}

std::string pathArgument(DBusMessage* reply, int index) {
  DBusMessageIter path = argument(reply, index);
  return readPath(&path);
}

struct Method {
  const char* destination;
  const char* path;
  const char* interface;
  const char* name;
};

Method serviceMethod(const char* name) { return {kService, kServicePath, kServiceInterface, name}; }

struct NoArguments {
  bool operator()(DBusMessageIter*) const { return true; }
};

// A call of `method` with the arguments that `write` appends.
template <class Write = NoArguments>
Result<Message> newCall(const Method& method, Write write = {}) {
  Message request(dbus_message_new_method_call(method.destination, method.path, method.interface, method.name));
  if (!request) return failure("out of memory");
  DBusMessageIter args;
  dbus_message_iter_init_append(request.get(), &args);
  if (!write(&args)) return failure("out of memory");
  return request;
}

// Sends `request` and waits a bounded time for its reply, which must have `replySignature`.
Result<Message> send(DBusConnection* conn, DBusMessage* request, const char* replySignature) {
  BusError error;
  Message reply(dbus_connection_send_with_reply_and_block(conn, request, kCallTimeoutMs, error.get()));
  if (!reply) return busFailure(error);
  if (!dbus_message_has_signature(reply.get(), replySignature)) {
    return failure(std::string("unexpected reply to ") + dbus_message_get_member(request));
  }
  return reply;
}

template <class Write = NoArguments>
Result<Message> call(DBusConnection* conn, const Method& method, const char* replySignature, Write write = {}) {
  const auto request = newCall(method, write);
  if (!request) return request.error();
  return send(conn, request->get(), replySignature);
}

// Waits for the prompt's Completed signal; true when the person dismissed the prompt.
Result<bool> awaitCompleted(DBusConnection* conn, const std::string& prompt) {
  const auto deadline = std::chrono::steady_clock::now() + kPromptLimit;
  for (;;) {
    while (const Message message{dbus_connection_pop_message(conn)}) {
      if (!dbus_message_is_signal(message.get(), kPromptInterface, "Completed") ||
          !dbus_message_has_path(message.get(), prompt.c_str())) {
        continue;
      }
      if (!dbus_message_has_signature(message.get(), "bv")) return failure("unexpected prompt result");
      DBusMessageIter args = argument(message.get(), 0);
      dbus_bool_t dismissed = FALSE;
      dbus_message_iter_get_basic(&args, &dismissed);
      return dismissed != FALSE;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return failure("no answer to the prompt");
    if (!dbus_connection_read_write(conn, static_cast<int>(left.count()))) return failure("disconnected");
  }
}

// Shows the prompt that a call returned, unless it returned none, and waits a bounded time for the
// person's answer.
Status runPrompt(DBusConnection* conn, const std::string& prompt) {
  if (prompt == kNoObject) return Ok();
  // Subscribed before the prompt is shown, so that a quick answer is not missed.
  const std::string rule = "type='signal',sender='" + std::string(kService) + "',interface='" + kPromptInterface +
                           "',member='Completed',path='" + prompt + "'";
  const auto subscribed = call(conn, {DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "AddMatch"}, "",
                               [&](DBusMessageIter* args) { return AppendString(args, rule.c_str()); });
  if (!subscribed) return subscribed.error();
  const Method promptMethod = {kService, prompt.c_str(), kPromptInterface, "Prompt"};
  const auto shown = call(conn, promptMethod, "", [](DBusMessageIter* args) { return AppendString(args, ""); });
  if (!shown) return shown.error();
  const auto dismissed = awaitCompleted(conn, prompt);
  // The connection is kept for later calls; a prompt answers only once.
  static_cast<void>(call(conn, {DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RemoveMatch"}, "",
                         [&](DBusMessageIter* args) { return AppendString(args, rule.c_str()); }));
  if (!dismissed) {
    // Nobody is left to act on the answer.
    static_cast<void>(call(conn, {kService, prompt.c_str(), kPromptInterface, "Dismiss"}, ""));
    return dismissed.error();
  }
  if (*dismissed) return failure("the prompt was dismissed");
  return Ok();
}

// The bus name of the process that sent `reply`: the keyring daemon, for the service's replies.
std::string senderOf(DBusMessage* reply) {
  const char* sender = dbus_message_get_sender(reply);
  return sender != nullptr ? sender : "";
}

// Unlocks `objects`, asking the person when needed; the daemon's bus name.
Result<std::string> unlock(DBusConnection* conn, const std::vector<std::string>& objects) {
  const auto reply =
      call(conn, serviceMethod("Unlock"), "aoo", [&](DBusMessageIter* args) { return appendPaths(args, objects); });
  if (!reply) return reply.error();
  if (auto prompted = runPrompt(conn, pathArgument(reply->get(), 1)); !prompted) return prompted.error();
  return senderOf(reply->get());
}

struct Found {
  std::vector<std::string> unlocked;
  std::vector<std::string> locked;
  std::string daemon;  // the bus name of the daemon that answered
};

Result<Found> search(DBusConnection* conn, const Attributes& attributes) {
  const auto reply = call(conn, serviceMethod("SearchItems"), "aoao",
                          [&](DBusMessageIter* args) { return appendAttributes(args, attributes); });
  if (!reply) return reply.error();
  DBusMessageIter args = argument(reply->get(), 0);
  Found found;
  found.unlocked = readPaths(&args);
  dbus_message_iter_next(&args);
  found.locked = readPaths(&args);
  found.daemon = senderOf(reply->get());
  return found;
}

// The value of the (oayays) secret at argument `index`, in the message's own buffer: the message
// is ours alone once sent or received, so the secret can be wiped there before it is released.
std::span<char> secretValue(DBusMessage* message, int index) {
  DBusMessageIter args = argument(message, index);
  DBusMessageIter secret;
  dbus_message_iter_recurse(&args, &secret);
  dbus_message_iter_next(&secret);
  dbus_message_iter_next(&secret);
  DBusMessageIter bytes;
  dbus_message_iter_recurse(&secret, &bytes);
  const char* data = nullptr;
  int length = 0;
  dbus_message_iter_get_fixed_array(&bytes, &data, &length);
  return {const_cast<char*>(data), static_cast<std::size_t>(length)};
}

void wipe(std::span<char> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// A connection to the session bus and the session opened on it, kept between calls.
class Link {
 public:
  // Connected to the bus at `address`.
  static Result<Link> Open(const std::string& address) {
    auto conn = connect(address);
    if (!conn) return conn.error();
    return Link(address, std::move(*conn));
  }

  DBusConnection* conn() const { return conn_.get(); }

  // Whether this is still a connection to the bus at `address`. Reads what has arrived, which
  // notices a bus that went away, and discards it: with no main loop, nothing else would.
  bool ready(std::string_view address) {
    if (address != address_) return false;
    dbus_connection_read_write(conn_.get(), 0);
    if (!dbus_connection_get_is_connected(conn_.get())) return false;
    while (const Message message{dbus_connection_pop_message(conn_.get())}) {
    }
    return true;
  }

  // A session that hands secrets over as they are (they travel only over the user's own bus), with
  // the daemon named `daemon`. The daemon ends its sessions when this connection closes, and a
  // restarted daemon knows none of its predecessor's.
  Result<std::string> session(const std::string& daemon) {
    if (!sessionPath_.empty() && daemon == sessionDaemon_) return sessionPath_;
    const auto reply = call(conn(), serviceMethod("OpenSession"), "vo", [](DBusMessageIter* args) {
      if (!AppendString(args, "plain")) return false;
      Container input(args, DBUS_TYPE_VARIANT, DBUS_TYPE_STRING_AS_STRING);
      return input.opened() && AppendString(input.iter(), "") && input.close();
    });
    if (!reply) return reply.error();
    sessionPath_ = pathArgument(reply->get(), 1);
    sessionDaemon_ = senderOf(reply->get());
    return sessionPath_;
  }

 private:
  Link(std::string address, Connection conn) : address_(std::move(address)), conn_(std::move(conn)) {}

  std::string address_;
  Connection conn_;
  std::string sessionPath_;
  std::string sessionDaemon_;
};

// The process's keyring connection: one link, so that a lookup is two calls on a ready connection
// rather than a connection's handshake, a session and four calls. A call that fails drops the link
// (a restarted bus or daemon, a stuck daemon whose late replies would pile up) and the next one
// starts afresh; so does a change of the bus the environment names, since libdbus's own lookup
// keeps the first address it read. A call made while another holds the link gets a link of its
// own, so that none waits behind another's prompt. Never destroyed: at exit the system closes the
// socket, and the daemon ends the session with it.
class Keyring {
 public:
  static Keyring& Process() {
    static Keyring* const keyring = new Keyring();
    return *keyring;
  }

  // `use(Link&)` on a link to the session bus the environment names now.
  template <class Use>
  auto With(Use use) -> decltype(use(std::declval<Link&>())) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr || address[0] == '\0') return failure("no session bus");
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock) {
      auto own = Link::Open(address);
      if (!own) return own.error();
      return use(*own);
    }
    if (link_ && !link_->ready(address)) link_.reset();
    if (!link_) {
      auto opened = Link::Open(address);
      if (!opened) return opened.error();
      link_.emplace(std::move(*opened));
    }
    auto result = use(*link_);
    if (!result) link_.reset();
    return result;
  }

 private:
  Keyring() = default;

  std::mutex mutex_;
  std::optional<Link> link_;
};

}  // namespace

Status Store(const Attributes& attributes, const std::string& label, std::string_view secret) {
  if (!isText(attributes) || !dbus::IsText(label)) return failure("attributes and label must be UTF-8 text");
  return Keyring::Process().With([&](Link& link) -> Status {
    // Asks for nothing when the collection is unlocked already.
    const auto daemon = unlock(link.conn(), {kDefaultCollection});
    if (!daemon) return daemon.error();
    const auto session = link.session(*daemon);
    if (!session) return session.error();
    const auto request =
        newCall({kService, kDefaultCollection, kCollectionInterface, "CreateItem"}, [&](DBusMessageIter* args) {
          const dbus_bool_t replace = TRUE;
          return appendItemProperties(args, attributes, label) && appendSecret(args, session->c_str(), secret) &&
                 dbus_message_iter_append_basic(args, DBUS_TYPE_BOOLEAN, &replace);
        });
    if (!request) return request.error();
    const auto created = send(link.conn(), request->get(), "oo");
    wipe(secretValue(request->get(), 1));
    if (!created) return created.error();
    return runPrompt(link.conn(), pathArgument(created->get(), 1));
  });
}

Result<std::optional<std::string>> Lookup(const Attributes& attributes) {
  if (!isText(attributes)) return failure("attributes must be UTF-8 text");
  return Keyring::Process().With([&](Link& link) -> Result<std::optional<std::string>> {
    auto found = search(link.conn(), attributes);
    if (!found) return found.error();
    if (found->unlocked.empty()) {
      if (found->locked.empty()) return std::optional<std::string>();
      if (auto unlocked = unlock(link.conn(), found->locked); !unlocked) return unlocked.error();
      found->unlocked = std::move(found->locked);
    }
    const auto session = link.session(found->daemon);
    if (!session) return session.error();
    const std::string& item = found->unlocked.front();
    const auto reply = call(link.conn(), {kService, item.c_str(), kItemInterface, "GetSecret"}, "(oayays)",
                            [&](DBusMessageIter* args) { return AppendPath(args, session->c_str()); });
    if (!reply) return reply.error();
    const std::span<char> value = secretValue(reply->get(), 0);
    std::optional<std::string> secret(std::in_place, value.begin(), value.end());
    wipe(value);
    return secret;
  });
}

Status Delete(const Attributes& attributes) {
  if (!isText(attributes)) return failure("attributes must be UTF-8 text");
  return Keyring::Process().With([&](Link& link) -> Status {
    auto found = search(link.conn(), attributes);
    if (!found) return found.error();
    if (!found->locked.empty()) {
      if (auto unlocked = unlock(link.conn(), found->locked); !unlocked) return unlocked.error();
    }
    std::vector<std::string> items = std::move(found->unlocked);
    items.insert(items.end(), found->locked.begin(), found->locked.end());
    for (const auto& item : items) {
      const auto reply = call(link.conn(), {kService, item.c_str(), kItemInterface, "Delete"}, "o");
      if (!reply) return reply.error();
      if (auto deleted = runPrompt(link.conn(), pathArgument(reply->get(), 0)); !deleted) return deleted;
    }
    return Ok();
  });
}

}  // namespace orbika::platform::secret_service
