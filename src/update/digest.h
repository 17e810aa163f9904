#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "update/updater.h"

namespace orbika::update {

// A digest computed piece by piece.
class Hasher {
 public:
  // "sha256" or "sha512"; fails for any other.
  static Result<Hasher> Create(std::string_view algo);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Update(std::string_view bytes);
  // The digest's bytes; the hasher starts over.
  std::string Finish();

 private:
  struct State;
  explicit Hasher(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Whether `a` and `b` are equal, in a time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Whether `signature` is `key`'s Ed25519 signature of `message`.
bool VerifyEd25519(const PublicKey& key, std::string_view message, std::string_view signature);

}  // namespace orbika::update
