// Every call into nettle is in this file, so that another build can put another library here.
#include "update/digest.h"

#include <nettle/eddsa.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <variant>

namespace orbika::update {

// Holds one context at a time, and which one it holds is the only record of the algorithm. Defined
// here so that the header needs no nettle types.
struct Hasher::State {
  std::variant<sha256_ctx, sha512_ctx> ctx;
};

Hasher::Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because unique_ptr needs the complete State to
// delete it. A moved-from Hasher has no state, so it must not be updated or finished.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

// Names match exactly, so "SHA256" is refused.
Result<Hasher> Hasher::Create(std::string_view algo) {
  auto state = std::make_unique<State>();
  if (algo == "sha256") {
    sha256_init(&state->ctx.emplace<sha256_ctx>());
  } else if (algo == "sha512") {
    sha512_init(&state->ctx.emplace<sha512_ctx>());
  } else {
    return Error::New("unsupported digest algorithm " + std::string(algo));
  }
  return Hasher(std::move(state));
}

// May be called repeatedly; how the input is cut into pieces does not change the digest.
void Hasher::Update(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (auto* c = std::get_if<sha256_ctx>(&state_->ctx)) {
    sha256_update(c, bytes.size(), data);
  } else {
    sha512_update(&std::get<sha512_ctx>(state_->ctx), bytes.size(), data);
  }
}

// Returns raw bytes, not hex: 32 for SHA-256 and 64 for SHA-512. The string is sized first because
// nettle writes straight into its buffer.
std::string Hasher::Finish() {
  std::string out;
  if (auto* c = std::get_if<sha256_ctx>(&state_->ctx)) {
    out.resize(SHA256_DIGEST_SIZE);
    sha256_digest(c, out.size(), reinterpret_cast<std::uint8_t*>(out.data()));
  } else {
    out.resize(SHA512_DIGEST_SIZE);
    sha512_digest(&std::get<sha512_ctx>(state_->ctx), out.size(), reinterpret_cast<std::uint8_t*>(out.data()));
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Sizes are compared first, since nettle_memeql_sec reads a.size() bytes from both.
  return a.size() == b.size() && nettle_memeql_sec(a.data(), b.data(), a.size()) != 0;
}

bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature) {
  // nettle takes no signature length and reads the full fixed size, so a shorter one must be
  // turned away before the call.
  if (signature.size() != ED25519_SIGNATURE_SIZE) return false;
  return ed25519_sha512_verify(key.data(), message.size(), reinterpret_cast<const std::uint8_t*>(message.data()),
                               reinterpret_cast<const std::uint8_t*>(signature.data())) != 0;
}

}  // namespace orbika::update
