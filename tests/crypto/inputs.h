// Inputs for the crypto tests and benchmarks: scalars drawn at random or derived from a
// label, and wallet keys from a repeated seed byte. No test framework here, so the
// benchmarks can share it.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "types/bytes.h"

namespace quintaros::crypto::test_support {

// Uniform over the scalars: 64 random bytes reduced mod l.
inline Scalar random_scalar() {
  std::array<uint8_t, 64> wide;
  randombytes_buf(wide.data(), wide.size());
  return Scalar::from_wide(wide);
}

// The same scalar for the same label in every run, so a failure can be replayed.
inline Scalar scalar_from(std::string_view label) {
  Digest d = hash_multi("test:scalar", {types::as_bytes(label)});
  types::Bytes64 wide{};
  std::copy(d.begin(), d.end(), wide.begin());
  return Scalar::from_wide(wide);
}

// The wallet of the seed whose 32 bytes are all `fill`.
inline WalletKeys keys_from(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return WalletKeys::from_seed(seed);
}

}  // namespace quintaros::crypto::test_support
