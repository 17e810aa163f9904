#pragma once

#include <optional>
#include <string_view>

namespace orbika::update {

// Semantic-version precedence (semver 2.0.0) of two versions, each with an optional leading "v" or
// "V": negative, zero or positive as `a` is older than, as old as or newer than `b`. Build metadata
// ("+…") is ignored; a missing minor or patch number counts as 0 ("1.2" is "1.2.0"). None when
// either does not parse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Whether `offered` is newer than `running`. An empty running version is older than anything.
// Otherwise, when either does not parse, nothing is offered: a version that cannot be judged is
// neither installed nor replaced.
bool IsNewer(std::string_view offered, std::string_view running);

// `version` without one leading "v" or "V".
std::string_view WithoutV(std::string_view version);

}  // namespace orbika::update
