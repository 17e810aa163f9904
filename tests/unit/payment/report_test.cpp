/*
 * Pins the stored form of a payment result: the exact text it encodes to, the round trip through
 * decoding, and the input that decoding has to refuse.
 */
#include "payment/report.h"

#include <gtest/gtest.h>

namespace orbika::payment {
namespace {

TEST(ReportTest, StoredReportsReadBackAndWrongTypesFail) {
  // Fields left unset, and a false pay_started, do not appear in the text, so two keys are all
  // that remain.
  const api::PaymentResultPayload minimal{.AttemptID = "a", .Status = "unknown"};
  EXPECT_EQ(EncodeReport(minimal), R"({"attempt_id":"a","status":"unknown"})");

  const api::PaymentResultPayload full{.AttemptID = "att-1",
                                       .Status = "approved",
                                       .ProviderTransactionID = "RRN1",
                                       .ProviderReference = "ref",
                                       .TerminalReference = "00",
                                       .ResultCode = "00",
                                       .ResultMessage = "approved 1250 GEL",
                                       .PayStarted = true};
  EXPECT_EQ(EncodeReport(full),
            R"({"attempt_id":"att-1","status":"approved","provider_transaction_id":"RRN1","provider_reference":"ref",)"
            R"("terminal_reference":"00","result_code":"00","result_message":"approved 1250 GEL","pay_started":true})");
  // The round trip is compared by encoding again, so a field lost in decoding shows up as a
  // missing key.
  auto back = DecodeReport(EncodeReport(full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EncodeReport(*back), EncodeReport(full));

  for (const char* bad : {"{", "null", R"({"status":1})", R"({"pay_started":"yes"})"}) {
    EXPECT_FALSE(DecodeReport(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace orbika::payment
