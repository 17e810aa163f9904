#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace orbika::config {

// Replaces `path` in one step: the bytes go to "<path>.tmp" (owner-only, flushed to disk), which is
// then renamed over `path`. A failed rename removes the ".tmp" file and leaves `path` as it was.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace orbika::config
