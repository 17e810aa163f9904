#include "platform/secret_store.h"

#include <dlfcn.h>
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

// libsecret and the GLib stack beneath it cost a few megabytes of memory, which a session without
// a bus never uses: the library is opened on the first keyring call, and stays open because GLib
// cannot be unloaded.
struct SecretLibrary {
  decltype(&secret_password_store_sync) store = nullptr;
  decltype(&secret_password_lookup_sync) lookup = nullptr;
  decltype(&secret_password_clear_sync) clear = nullptr;
  decltype(&secret_password_free) freePassword = nullptr;
  decltype(&g_error_free) freeError = nullptr;
};

template <class Fn>
bool bind(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

Result<const SecretLibrary*> secretLibrary() {
  static const Result<const SecretLibrary*> loaded = []() -> Result<const SecretLibrary*> {
    constexpr const char* kName = "libsecret-1.so.0";
    void* library = dlopen(kName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return Error::New(std::string("secret service: ") + dlerror());
    static SecretLibrary lib;
    if (!bind(library, "secret_password_store_sync", lib.store) ||
        !bind(library, "secret_password_lookup_sync", lib.lookup) ||
        !bind(library, "secret_password_clear_sync", lib.clear) ||
        !bind(library, "secret_password_free", lib.freePassword) || !bind(library, "g_error_free", lib.freeError)) {
      return Error::New(std::string("secret service: ") + kName + " lacks a function");
    }
    return &lib;
  }();
  return loaded;
}

struct GErrorFree {
  const SecretLibrary* lib;
  void operator()(GError* error) const { lib->freeError(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Wipes the secret's memory before releasing it.
struct PasswordFree {
  const SecretLibrary* lib;
  void operator()(gchar* password) const { lib->freePassword(password); }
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
  auto lib = secretLibrary();
  if (!lib) return lib.error();
  const std::string label = "Orbika Agent device token (" + key + ")";
  const std::string secret(token);
  GError* raw = nullptr;
  const gboolean stored = (*lib)->store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                        &raw, kDirAttribute, key.c_str(), nullptr);
  const GErrorPtr error(raw, {*lib});
  if (!stored) return secretServiceError(error.get());
  return Ok();
}

Result<std::string> keyringLookup(const std::string& key) {
  auto lib = secretLibrary();
  if (!lib) return lib.error();
  GError* raw = nullptr;
  const PasswordPtr password((*lib)->lookup(&kSchema, nullptr, &raw, kDirAttribute, key.c_str(), nullptr), {*lib});
  const GErrorPtr error(raw, {*lib});
  if (error) return secretServiceError(error.get());
  if (!password) return Error::New("no protected token stored");
  return std::string(password.get());
}

void keyringClear(const std::string& key) {
  auto lib = secretLibrary();
  if (!lib) return;
  GError* raw = nullptr;
  (*lib)->clear(&kSchema, nullptr, &raw, kDirAttribute, key.c_str(), nullptr);
  const GErrorPtr ignored(raw, {*lib});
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
