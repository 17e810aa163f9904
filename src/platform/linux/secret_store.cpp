#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/file.h"
#include "platform/files.h"

namespace orbika::platform {
namespace fs = std::filesystem;
namespace {

// Holds the token when the session offers no working Secret Service.
constexpr const char* kFallbackName = "token.secret";

// The item is keyed by the configuration directory, so two homes (or two users sharing one
// keyring) never see each other's token.
constexpr const char* kDirAttribute = "config-dir";

const SecretSchema kSchema = {
    .name = "com.orbika.Agent.DeviceToken",
    .flags = SECRET_SCHEMA_NONE,
    .attributes = {{kDirAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Wipes the secret's memory before releasing it.
struct PasswordFree {
  void operator()(gchar* password) const { secret_password_free(password); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

fs::path fallbackFile(const fs::path& configDir) { return configDir / kFallbackName; }

std::string itemKey(const fs::path& configDir) { return configDir.lexically_normal().string(); }

// Without an address GLib would try to autolaunch a bus that outlives us; we never let it.
bool sessionBusNamed() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && address[0] != '\0';
}

Error secretServiceError(const GError* error) {
  return Error::New(std::string("secret service: ") + (error != nullptr ? error->message : "unknown failure"));
}

Status keyringStore(const std::string& key, std::string_view token) {
  const std::string label = "Orbika Agent device token (" + key + ")";
  const std::string secret(token);
  GError* raw = nullptr;
  const gboolean stored = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                     nullptr, &raw, kDirAttribute, key.c_str(), nullptr);
  const GErrorPtr error(raw);
  if (!stored) return secretServiceError(error.get());
  return Ok();
}

Result<std::string> keyringLookup(const std::string& key) {
  GError* raw = nullptr;
  const PasswordPtr password(secret_password_lookup_sync(&kSchema, nullptr, &raw, kDirAttribute, key.c_str(), nullptr));
  const GErrorPtr error(raw);
  if (error) return secretServiceError(error.get());
  if (!password) return Error::New("no protected token stored");
  return std::string(password.get());
}

void keyringClear(const std::string& key) {
  GError* raw = nullptr;
  secret_password_clear_sync(&kSchema, nullptr, &raw, kDirAttribute, key.c_str(), nullptr);
  const GErrorPtr ignored(raw);
}

}  // namespace

Status ProtectedSave(const fs::path& configDir, std::string_view token) {
  const fs::path file = fallbackFile(configDir);
  if (sessionBusNamed() && keyringStore(itemKey(configDir), token)) {
    // A fallback file left behind would be read first and hand out the old token.
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return Error::FromErrorCode("remove " + file.string(), ec);
    return Ok();
  }
  return WriteFileAtomic(file, token);
}

Result<std::string> ProtectedLoad(const fs::path& configDir) {
  // The file is only written while the keyring is out of reach, and a save to the keyring removes
  // it; so when both hold a token, the file's is the newer one.
  if (auto content = ReadFile(fallbackFile(configDir)); content && !content->empty()) return std::move(*content);
  if (!sessionBusNamed()) return Error::New("no protected token stored");
  return keyringLookup(itemKey(configDir));
}

void ProtectedDelete(const fs::path& configDir) {
  std::error_code ignored;
  fs::remove(fallbackFile(configDir), ignored);
  if (sessionBusNamed()) keyringClear(itemKey(configDir));
}

}  // namespace orbika::platform
