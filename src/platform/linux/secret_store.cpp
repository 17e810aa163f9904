#include "platform/secret_store.h"

#include <cstdlib>
#include <system_error>

#include "base/path.h"
#include "base/utf8.h"
#include "platform/files.h"
#include "platform/linux/secret_service.h"

namespace orbika::platform {
namespace fs = std::filesystem;
namespace {

// Holds the token when the session offers no working Secret Service.
constexpr const char* kFallbackName = "token.secret";

// The item is keyed by the configuration directory, so two homes (or two users sharing one
// keyring) never see each other's token.
constexpr const char* kDirAttribute = "config-dir";
// Names the kind of item, as keyring browsers and earlier versions of the agent expect.
constexpr const char* kSchemaAttribute = "xdg:schema";
constexpr const char* kSchemaName = "com.orbika.Agent.DeviceToken";

fs::path fallbackFile(const fs::path& configDir) { return configDir / kFallbackName; }

std::string itemKey(const fs::path& configDir) { return PathText(configDir.lexically_normal()); }

secret_service::Attributes itemAttributes(const std::string& key) {
  return {{kDirAttribute, key}, {kSchemaAttribute, kSchemaName}};
}

// Without an address libdbus would try to autolaunch a bus that outlives us; we never let it.
bool sessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && address[0] != '\0';
}

Status keyringStore(const std::string& key, std::string_view token) {
  return secret_service::Store(itemAttributes(key), "Orbika Agent device token (" + key + ")", token);
}

Result<std::string> keyringLookup(const std::string& key) {
  auto stored = secret_service::Lookup(itemAttributes(key));
  if (!stored) return stored.error();
  if (!*stored) return ErrNoSecretStored();
  return std::move(**stored);
}

// Written owner-only, but a copied or restored file may have come back open to others.
void RestrictToOwner(const fs::path& file, const Logger& logger) {
  std::error_code ec;
  const fs::perms perms = fs::status(file, ec).permissions();
  if (ec || (perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
  const auto mode = static_cast<unsigned>(perms & fs::perms::mask);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) {
    logger.Printf("{} is readable by others (mode {:04o}) and could not be made owner-only: {}", PathText(file), mode,
                  ec.message());
  } else {
    logger.Printf("{} was readable by others (mode {:04o}); made it owner-only (0600)", PathText(file), mode);
  }
}

}  // namespace

const Error& ErrNoSecretStored() {
  static const Error err = Error::New("no protected token stored");
  return err;
}

Status ProtectedSave(const fs::path& configDir, std::string_view token) {
  const fs::path file = fallbackFile(configDir);
  if (sessionBusNamed() && keyringStore(itemKey(configDir), token)) {
    // A fallback file left behind would be read first and hand out the old token.
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return Error::FromErrorCode("remove " + PathText(file), ec);
    return Ok();
  }
  return WriteFileAtomic(file, token);
}

Result<std::string> ProtectedLoad(const fs::path& configDir, const Logger& logger) {
  // The file is only written while the keyring is out of reach, and a save to the keyring removes
  // it; so when both hold a token, the file's is the newer one.
  const fs::path file = fallbackFile(configDir);
  if (auto content = ReadFile(file); content && !content->empty()) {
    RestrictToOwner(file, logger);
    return std::move(*content);
  }
  // Without a bus the keyring may well hold the token: this session just cannot ask it.
  if (!sessionBusNamed()) return Error::New("no session bus to reach the keyring");
  const std::string key = itemKey(configDir);
  // The keyring cannot hold an item for a folder whose name is not UTF-8: its token is in the file.
  if (!utf8::IsValid(key)) return ErrNoSecretStored();
  return keyringLookup(key);
}

Status ProtectedDelete(const fs::path& configDir) {
  const fs::path file = fallbackFile(configDir);
  std::error_code ec;
  const bool fileHeldIt = fs::remove(file, ec);
  if (ec) return Error::FromErrorCode("remove " + PathText(file), ec);
  const Status keyring = sessionBusNamed()
                             ? secret_service::Delete(itemAttributes(itemKey(configDir)))
                             : Error::New("secret service: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  // The file is written only while the keyring is out of reach and is read first, so when it held
  // the token, the token in use is gone whatever the keyring says.
  if (fileHeldIt) return Ok();
  return keyring;
}

}  // namespace orbika::platform
