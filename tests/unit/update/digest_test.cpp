/*
 * Checks the hasher, the constant-time comparison, the public key parser and the Ed25519 check
 * against fixed values. The values are written as hex and turned into raw strings first, since
 * digests and signatures are compared as raw bytes.
 */
#include "update/digest.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "update_test_key.h"

namespace orbika::update {
namespace {

std::string FromHex(std::string_view hex) {
  std::string out;
  // Takes two digits a step, so a lone last digit is dropped: "616" gives the single byte 0x61.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(DigestTest, HashesPieceByPiece) {
  // FIPS 180-2's "abc", fed in two pieces.
  struct Case {
    const char* algo;
    const char* hex;
  };
  const Case cases[] = {
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
       "0e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    auto h = Hasher::Create(c.algo);
    ASSERT_TRUE(h);
    h->Update("a");
    h->Update("bc");
    EXPECT_EQ(h->Finish(), FromHex(c.hex)) << c.algo;
  }
  EXPECT_FALSE(Hasher::Create("md5"));
}

TEST(DigestTest, ComparesAndVerifies) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));

  const auto key = ParsePublicKey(testing::kUpdateTestPublicKey);
  ASSERT_TRUE(key);
  // Hex and base64 of the same bytes must parse to the same key.
  EXPECT_EQ(ParsePublicKey(Base64(FromHex(testing::kUpdateTestPublicKey))), key);
  EXPECT_FALSE(ParsePublicKey("abcd"));
  const std::string signature = FromHex(testing::kUpdateTestHelloSignature);  // made by openssl
  EXPECT_TRUE(VerifyEd25519(*key, "hello", signature));
  EXPECT_FALSE(VerifyEd25519(*key, "hellO", signature));
  std::string flipped = signature;
  flipped[5] ^= 1;
  EXPECT_FALSE(VerifyEd25519(*key, "hello", flipped));
  // Without its first byte the signature has 63 bytes instead of 64, which must fail as a result
  // and not read past the end.
  EXPECT_FALSE(VerifyEd25519(*key, "hello", signature.substr(1)));
}

}  // namespace
}  // namespace orbika::update
