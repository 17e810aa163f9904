#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orbika::payment {

// The three canonical provider names; everything typed is reduced to one of them first.
inline constexpr std::string_view kProviderFileExchange = "file_exchange";
inline constexpr std::string_view kProviderCLI = "cli";
inline constexpr std::string_view kProviderLanECR = "lan_ecr";

// One kind of terminal connection the control panel offers.
struct Provider {
  std::string ID;
  std::string NameRU;
  std::string NameEN;
  std::string NameKA;
  std::string HintRU;       // may be empty
  std::string Needs;        // "file", "cli" or "lan": the setting the kind needs
  std::string DefaultPort;  // used when an address has none; may be empty

  bool operator==(const Provider&) const = default;
};

// The catalogue: file exchange, external program, LAN terminal, in that order; a fresh copy.
std::vector<Provider> Providers();

// The page's form: id and the three names always, the hint, needs and port when not empty.
json::Json ToJson(const Provider& provider);

// Trimmed and lower-cased, then an accepted alias ("pinpad", "arcus2", "tbc" ...) becomes its
// canonical name; anything else comes back trimmed and lower-cased.
std::string NormalizeProvider(std::string_view text);

// True when the text normalises to one of the canonical names.
bool ValidProvider(std::string_view text);

}  // namespace orbika::payment
