/*
 * Reduces typed provider names to three canonical ones and lists those three for display.
 * NormalizeProvider looks the cleaned-up text up in a constant table, and ValidProvider judges
 * what comes out, so both accept the same spellings. The functions share no changing state and can
 * be called in any order.
 */
#include "payment/providers.h"

#include <array>
#include <utility>

#include "base/strings.h"

namespace orbika::payment {
namespace {

struct Alias {
  std::string_view name;
  std::string_view canonical;
};

// Compared with text already in lower case, so a name entered here with a capital would not match.
// The first match counts, so a name belongs in the table once.
constexpr std::array kAliases = {
    Alias{"lan_ecr", kProviderLanECR},
    Alias{"generic_lan", kProviderLanECR},
    Alias{"lan", kProviderLanECR},
    Alias{"usb", kProviderLanECR},
    Alias{"ingenico", kProviderLanECR},
    Alias{"pax", kProviderLanECR},
    Alias{"bog", kProviderLanECR},
    Alias{"bog_ecr", kProviderLanECR},
    Alias{"tbc", kProviderLanECR},
    Alias{"tbc_ecr", kProviderLanECR},
    Alias{"cli", kProviderCLI},
    Alias{"exe", kProviderCLI},
    Alias{"pinpad", kProviderCLI},
    Alias{"file_exchange", kProviderFileExchange},
    Alias{"dualconnector", kProviderFileExchange},
    Alias{"arcus", kProviderFileExchange},
    Alias{"arcus2", kProviderFileExchange},
    Alias{"inpas", kProviderFileExchange},
    Alias{"sber", kProviderFileExchange},
    Alias{"tinkoff", kProviderFileExchange},
};

}  // namespace

// The LAN port is given as text and has to stay equal to kLanDefaultPort, which ParseAddress adds
// to an address without one.
std::vector<Provider> Providers() {
  return {
      Provider{.ID = std::string(kProviderFileExchange),
               .NameRU = "Файловый обмен",
               .NameEN = "File exchange",
               .NameKA = "ფაილური გაცვლა",
               .HintRU = "Папка In/Out (Arcus2 и аналоги) · сумма → статус + слип",
               .Needs = "file"},
      Provider{.ID = std::string(kProviderCLI),
               .NameRU = "Консоль / CLI",
               .NameEN = "CLI utility",
               .NameKA = "CLI",
               .HintRU = "Запуск pinpad.exe / утилиты банка с суммой",
               .Needs = "cli"},
      Provider{.ID = std::string(kProviderLanECR),
               .NameRU = "LAN / USB ECR",
               .NameEN = "LAN / USB ECR",
               .NameKA = "LAN / USB ECR",
               .HintRU = "Прямой TCP/COM к аппарату (PAX, Ingenico…)",
               .Needs = "lan",
               .DefaultPort = "10009"},
  };
}

json::Json ToJson(const Provider& p) {
  json::Json out = {{"id", p.ID}, {"name_ru", p.NameRU}, {"name_en", p.NameEN}, {"name_ka", p.NameKA}};
  json::PutUnlessEmpty(out, "hint_ru", p.HintRU);
  json::PutUnlessEmpty(out, "needs", p.Needs);
  json::PutUnlessEmpty(out, "default_port", p.DefaultPort);
  return out;
}

// " Arcus2 " is cleaned to "arcus2" and returned as "file_exchange"; "foo" comes back as "foo",
// which ValidProvider then refuses.
std::string NormalizeProvider(std::string_view text) {
  std::string name = ToLowerASCII(TrimSpace(text));
  for (const Alias& alias : kAliases) {
    if (name == alias.name) return std::string(alias.canonical);
  }
  return name;
}

bool ValidProvider(std::string_view text) {
  const std::string name = NormalizeProvider(text);
  return name == kProviderFileExchange || name == kProviderCLI || name == kProviderLanECR;
}

}  // namespace orbika::payment
