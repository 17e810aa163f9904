#include "platform/locale.h"

namespace orbika::platform {

// A Linux session's locale lives in the environment variables the caller has already read; beyond
// them the process runs in the C locale, which names no language.
std::optional<std::string> UserLocaleName() { return std::nullopt; }

}  // namespace orbika::platform
