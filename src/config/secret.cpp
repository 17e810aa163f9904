/*
 * Stores, finds and deletes the device token. A save goes to the platform's protected store and
 * then removes the plain-text file; a load tries the protected store first and that file second.
 * Values from both sources pass the same form check, so a malformed one is treated as absent.
 */
#include "config/secret.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/path.h"
#include "base/strings.h"
#include "config/dirs.h"
#include "platform/files.h"
#include "platform/secret_store.h"

namespace orbika::config {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTokenPrefix = "orb_";
constexpr std::size_t kMinTokenBody = 32;
// The limits leave out the four-character prefix, so a whole token has 36 to 124 characters.
constexpr std::size_t kMaxTokenBody = 120;

// Spelled out rather than std::isalnum, whose answer depends on the locale.
bool isASCIILetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

fs::path plainTokenFile(const Result<fs::path>& dir) {
  if (dir) return *dir / "token";
  // The temporary directory stands in when there is no configuration directory; if that is
  // unavailable too, the path is empty.
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path() : tmp / "orbika-print-agent.token";
}

}  // namespace

const Error& ErrTokenNotFound() {
  static const Error err = Error::New("device token not found");
  return err;
}

const Error& ErrSecureStoreUnavailable() {
  static const Error err = Error::New("secure store not available");
  return err;
}

const Error& ErrInvalidToken() {
  static const Error err = Error::New("invalid token format");
  return err;
}

bool IsTokenForm(std::string_view token) {
  if (!token.starts_with(kTokenPrefix)) return false;
  const std::string_view body = token.substr(kTokenPrefix.size());
  return body.size() >= kMinTokenBody && body.size() <= kMaxTokenBody &&
         std::all_of(body.begin(), body.end(), isASCIILetterOrDigit);
}

Status SaveToken(std::string_view token) {
  if (!IsTokenForm(token)) return ErrInvalidToken();
  const auto dir = Dir();
  // Without a configuration directory the token has no key in the keyring and no place on disk.
  if (!dir) return ErrSecureStoreUnavailable();
  if (auto saved = platform::ProtectedSave(*dir, token); !saved) return saved;
  std::error_code ignored;
  // Comes after the protected save succeeded, so a failed save leaves an earlier plain-text token
  // in place. A failure here is ignored because LoadToken asks the protected store first.
  fs::remove(plainTokenFile(dir), ignored);
  return Ok();
}

Result<std::string> LoadToken(const Logger& logger) {
  const auto dir = Dir();
  std::optional<Error> unreachable;
  if (dir) {
    auto stored = platform::ProtectedLoad(*dir, logger);
    if (stored && IsTokenForm(*stored)) return std::move(*stored);
    // An empty store is normal; any other failure is kept and reported only if the plain-text file
    // gives no token either.
    if (!stored && !stored.error().Is(platform::ErrNoSecretStored())) unreachable = stored.error();
  }
  // Earlier installations kept the token as plain text; it is still honoured until the next save.
  if (const auto plain = platform::ReadFile(plainTokenFile(dir))) {
    const std::string_view token = TrimSpace(*plain);
    if (IsTokenForm(token)) return std::string(token);
  }
  if (unreachable) return Error::Wrap(unreachable->Text(), ErrSecureStoreUnavailable());
  return ErrTokenNotFound();
}

Status DeleteToken() {
  const auto dir = Dir();
  Status protectedDeleted = dir ? platform::ProtectedDelete(*dir) : Status(dir.error());
  const fs::path plain = plainTokenFile(dir);
  std::error_code ec;
  fs::remove(plain, ec);
  // Both removals have been tried by now, so a failure in the protected store does not keep the
  // plain-text file from being deleted. A file that was not there sets no error.
  if (!protectedDeleted) return protectedDeleted;
  if (ec) return Error::FromErrorCode("remove " + PathText(plain), ec);
  return Ok();
}

fs::path tokenFile() { return plainTokenFile(Dir()); }

}  // namespace orbika::config
