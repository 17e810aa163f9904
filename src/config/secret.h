#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"

namespace orbika::config {

const Error& ErrTokenNotFound();           // "device token not found"
const Error& ErrSecureStoreUnavailable();  // "secure store not available"
const Error& ErrInvalidToken();            // "invalid token format"

// True for the service's token form: "orb_" and 32 to 120 ASCII letters or digits, nothing else.
bool IsTokenForm(std::string_view token);

// Stores the device token in the protected store and removes any plain "token" file.
Status SaveToken(std::string_view token);

// The protected token, else a valid one from the plain "token" file. ErrTokenNotFound when the
// store holds none; an error that Is ErrSecureStoreUnavailable, with the reason, when the store
// could not be asked, so that an unreachable keyring is never taken for a missing pairing.
// Repairs to the store (a token file open to others) are told to `logger`.
Result<std::string> LoadToken(const Logger& logger = Logger());

// Deletes the protected token and the plain file, trying both whatever the first does. Fails when a
// stored token may have survived (see ProtectedDelete).
Status DeleteToken();

// The plain token file: "token" in the configuration directory, or "orbika-print-agent.token" in the
// temporary directory when there is none (empty when there is no temporary directory either). Only
// ever read and deleted.
std::filesystem::path tokenFile();

}  // namespace orbika::config
