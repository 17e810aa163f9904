#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace orbika::json {

// A member of a JSON object as it stands in the text: the key decoded, the value as its bytes.
struct RawMember {
  std::string key;
  std::string_view value;
};

// The members of the one object that `text` holds, in order, without decoding their values; for a
// value that must stay the bytes it came as. Values are checked only as far as finding their end
// takes, and no nesting limit applies, so that a deep value does not hide its neighbours.
Result<std::vector<RawMember>> RawMembers(std::string_view text);

// The value of the last member whose key matches `key` without regard to ASCII case: the one the
// readers of base/json.h end up with.
std::optional<std::string_view> FindRaw(const std::vector<RawMember>& members, std::string_view key);

}  // namespace orbika::json
