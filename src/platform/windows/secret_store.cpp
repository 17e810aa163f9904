#include "platform/secret_store.h"

// windows.h first: dpapi.h builds on its types.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

#include <system_error>

#include "base/path.h"
#include "platform/files.h"
#include "platform/windows/wide.h"

// The token protected with DPAPI for this Windows user, the blob kept in "token.dpapi". No entropy,
// description or prompt: a blob made by another user or on another computer does not unprotect.
namespace orbika::platform {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBlobName = "token.dpapi";

fs::path BlobFile(const fs::path& configDir) { return configDir / kBlobName; }

DATA_BLOB In(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Copies the system's output and frees it.
std::string TakeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return bytes;
}

}  // namespace

const Error& ErrNoSecretStored() {
  static const Error err = Error::New("no protected token stored");
  return err;
}

Status ProtectedSave(const fs::path& configDir, std::string_view token) {
  DATA_BLOB in = In(token);
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return win::FromWin32("protect the token", ::GetLastError());
  }
  return WriteFileAtomic(BlobFile(configDir), TakeBlob(out));
}

Result<std::string> ProtectedLoad(const fs::path& configDir, const Logger& /*logger*/) {
  const fs::path file = BlobFile(configDir);
  auto blob = ReadFile(file);
  if (!blob) return IsNotFound(blob.error()) ? ErrNoSecretStored() : blob.error();
  if (blob->empty()) return ErrNoSecretStored();
  DATA_BLOB in = In(*blob);
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
    return win::FromWin32("unprotect " + PathText(file), ::GetLastError());
  }
  return TakeBlob(out);
}

Status ProtectedDelete(const fs::path& configDir) {
  const fs::path file = BlobFile(configDir);
  std::error_code ec;
  fs::remove(file, ec);  // a missing file is no error
  if (ec) return Error::FromErrorCode("remove " + PathText(file), ec);
  return Ok();
}

}  // namespace orbika::platform
