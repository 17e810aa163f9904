#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

// A client of the Secret Service, the keyring that the desktop offers on the session bus. The process
// keeps one connection to it (owned by secret_service.cpp, reopened after a failure or when
// DBUS_SESSION_BUS_ADDRESS names another bus), and calls made at the same time are safe. No call
// waits without limit: a keyring that does not answer in time is an error. Errors read
// "secret service: ..." and never contain a secret.
namespace orbika::platform::secret_service {

// Names and values an item is found by.
using Attributes = std::vector<std::pair<std::string, std::string>>;

// Stores `secret` as text in the default collection, replacing the item with the same attributes.
Status Store(const Attributes& attributes, const std::string& label, std::string_view secret);

// The secret of an item with these attributes; nothing when there is none.
Result<std::optional<std::string>> Lookup(const Attributes& attributes);

// Deletes every item with these attributes.
Status Delete(const Attributes& attributes);

}  // namespace orbika::platform::secret_service
