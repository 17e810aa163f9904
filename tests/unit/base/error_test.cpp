/*
 * Checks that an Error can be wrapped with more text and still be recognised, by identity through
 * Is or by its typed detail through As. Result and Status then carry either a value or such an
 * error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/result.h"

namespace orbika {
namespace {

// A payload known only to this test, which As finds by its type.
struct StatusDetail {
  int status;
};

TEST(ErrorTest, WrapPrefixesTextAndKeepsIdentityAndDetail) {
  const Error sentinel = Error::New("agent is not paired");
  const Error typed = Error::WithDetail("server error 429", StatusDetail{429});

  const Error wrapped = Error::Wrap("payment journal", Error::Wrap("open", sentinel));
  EXPECT_EQ(wrapped.Text(), "payment journal: open: agent is not paired");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(wrapped.Is(Error::New("agent is not paired")));  // same text, other identity
  // Is looks from the wrapper inwards, so the sentinel doesn't match the error that wraps it.
  EXPECT_FALSE(sentinel.Is(wrapped));

  const Error wrappedTyped = Error::Wrap("heartbeat", typed);
  ASSERT_NE(wrappedTyped.As<StatusDetail>(), nullptr);
  EXPECT_EQ(wrappedTyped.As<StatusDetail>()->status, 429);
  // Nothing in this chain carries a detail, and the lookup answers with a null pointer instead of
  // failing.
  EXPECT_EQ(wrapped.As<StatusDetail>(), nullptr);
}

TEST(ErrorTest, SystemErrorsReadLikeOurOwnTexts) {
  const Error err = Error::FromErrno("open /x/config.json", ENOENT);
  // The system's text starts with a capital on Linux; here it has to be lower case to read on
  // after the prefix.
  EXPECT_EQ(err.Text(), "open /x/config.json: no such file or directory");
  EXPECT_TRUE(IsNotFound(Error::Wrap("load", err)));
  EXPECT_FALSE(IsNotFound(Error::FromErrno("open /x", EACCES)));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("nope");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "nope");
  Status fine = Ok();
  EXPECT_TRUE(fine);
}

}  // namespace
}  // namespace orbika
