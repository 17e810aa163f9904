#pragma once

// The Ed25519 key pair that the fake service signs release artifacts with, made once with
// `openssl genpkey -algorithm ed25519` for the tests and demos. Never a release build's key.

#include <string_view>

namespace orbika::testing {

inline constexpr std::string_view kUpdateTestSeed = "a27088d8893167034ac80c4711d0a0291c3bad8a22b1423ea9db03b30b0728f1";
inline constexpr std::string_view kUpdateTestPublicKey =
    "519164dd7925220990e665a39208f22f3aabefc78f9142726c8469ffcd6c9466";
// openssl's signature of "hello" with it, to check ours against.
inline constexpr std::string_view kUpdateTestHelloSignature =
    "166d1fd42a962c02355581868febaebbed8777c60bdb2747afdb460a7f65d8d1"
    "9d088d97bd532e1ff1362c20de54d3d4b7f92ef284aa8a8ac959d6e504e4b20e";

}  // namespace orbika::testing
