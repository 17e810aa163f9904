#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

namespace orbika::platform {

// The device token, protected so that only this user on this computer reads it back. Every call
// names the configuration directory, which keys the stored secret and may hold a protected file.
// Linux: the Secret Service when the session bus offers one, otherwise (or when it fails) the
// owner-only file "token.secret"; loading looks at both. Windows: a DPAPI blob in "token.dpapi".

Status ProtectedSave(const std::filesystem::path& configDir, std::string_view token);

// "no protected token stored": the store was reached and holds no token.
const Error& ErrNoSecretStored();

// The stored token; ErrNoSecretStored() when the store holds none, any other error when the store
// could not be reached or the token not unprotected (a locked keyring, a dismissed prompt, no
// session bus to ask). A token file that others could read is made owner-only on the way, and
// `logger` is told.
Result<std::string> ProtectedLoad(const std::filesystem::path& configDir, const Logger& logger);

// Removes what ProtectedSave stored. Fails when a place that may hold the token could not be
// cleared, including a keyring that could not be asked.
Status ProtectedDelete(const std::filesystem::path& configDir);

}  // namespace orbika::platform
