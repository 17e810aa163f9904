/*
 * Checks that the many spellings of a provider reduce to one of three ids, and that the catalogue
 * of those ids keeps its order and exact JSON. The two halves meet in ValidProvider, which must
 * accept each id the catalogue lists.
 */
#include "payment/providers.h"

#include <gtest/gtest.h>

namespace orbika::payment {
namespace {

TEST(ProvidersTest, NamesAreReducedToTheirCanonicalForm) {
  // Spaces, tabs and line ends are trimmed and case is ignored. A name without an alias is not
  // rejected here: " Visa " comes back as "visa".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" PinPad ", "cli"},
      {"exe", "cli"},
      {"CLI", "cli"},
      {"Arcus2", "file_exchange"},
      {"dualconnector", "file_exchange"},
      {"arcus", "file_exchange"},
      {"inpas", "file_exchange"},
      {"sber", "file_exchange"},
      {"TINKOFF", "file_exchange"},
      {"file_exchange", "file_exchange"},
      {"TBC", "lan_ecr"},
      {"tbc_ecr", "lan_ecr"},
      {"bog", "lan_ecr"},
      {"bog_ecr", "lan_ecr"},
      {"pax", "lan_ecr"},
      {"ingenico", "lan_ecr"},
      {"usb", "lan_ecr"},
      {"lan", "lan_ecr"},
      {"generic_lan", "lan_ecr"},
      {"\tlan_ecr\n", "lan_ecr"},
      {" Visa ", "visa"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(NormalizeProvider(text), want);
    // ValidProvider takes the raw spelling. "visa" is the one unknown name in the table, so
    // another would have to be added to this condition.
    EXPECT_EQ(ValidProvider(text), !want.empty() && want != "visa");
  }
}

TEST(ProvidersTest, TheCatalogueHasThreeRowsInOrder) {
  auto rows = Providers();
  // Stops the test here on a wrong count, before the rows are indexed.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(ToJson(rows[0]).dump(),
            R"({"id":"file_exchange","name_ru":"Файловый обмен","name_en":"File exchange","name_ka":"ფაილური გაცვლა",)"
            R"j("hint_ru":"Папка In/Out (Arcus2 и аналоги) · сумма → статус + слип","needs":"file"})j");
  EXPECT_EQ(ToJson(rows[1]).dump(), R"({"id":"cli","name_ru":"Консоль / CLI","name_en":"CLI utility","name_ka":"CLI",)"
                                    R"("hint_ru":"Запуск pinpad.exe / утилиты банка с суммой","needs":"cli"})");
  // The j delimiter is needed because the hint contains )" which would end a plain raw string.
  // Only this row has a default_port.
  EXPECT_EQ(ToJson(rows[2]).dump(),
            R"({"id":"lan_ecr","name_ru":"LAN / USB ECR","name_en":"LAN / USB ECR","name_ka":"LAN / USB ECR",)"
            R"j("hint_ru":"Прямой TCP/COM к аппарату (PAX, Ingenico…)","needs":"lan","default_port":"10009"})j");
  for (const Provider& p : rows) EXPECT_TRUE(ValidProvider(p.ID));

  // Each call gives a fresh copy.
  rows[0].NameEN = "changed";
  EXPECT_EQ(Providers()[0].NameEN, "File exchange");
  // Empty hint, needs and port are left out; empty names stay.
  EXPECT_EQ(ToJson(Provider{.ID = "x"}).dump(), R"({"id":"x","name_ru":"","name_en":"","name_ka":""})");
}

}  // namespace
}  // namespace orbika::payment
