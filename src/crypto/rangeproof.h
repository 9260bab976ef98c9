// Bulletproofs range proofs that a committed amount lies in 0 .. 2^64 - 1.
//
// Every proof is bound to a context byte string (callers pass the network tag), so a
// proof made for one network never verifies on another. The transcript is Merlin,
// labelled "quintaros:rangeproof:v2", with the context appended under "ctx" before the
// proof protocol begins.
//
// Proof layout (672 bytes, 32 per field): A, S, T_1, T_2, t_x, t_x_blinding,
// e_blinding, then L_j, R_j for the 6 inner-product rounds, then a, b.
//
// Thread rules: any number of threads may prove and verify at once. The generator
// table (rangeproof_generators.h) is built on first use; random scalars come from the
// calling thread's generator (prover_rng.h).
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/commit.h"
#include "crypto/crypto_error.h"
#include "crypto/scalar.h"
#include "types/record.h"

namespace quintaros::crypto {

struct RangeProofBytes {
  std::vector<uint8_t> bytes;

  std::string debug_string() const;  // RangeProofBytes([b0, b1, ...])
  auto operator<=>(const RangeProofBytes&) const = default;
};

namespace rangeproof {

inline constexpr size_t kProofSize = 672;

struct Proven {
  RangeProofBytes proof;
  Commitment commitment;  // amount·B + blinding·H, as Commitment::create gives
};

// Proves that `amount` is in range, under `context`. Constant time in the amount and
// the blinding. Fails only with CryptoError::Encrypt, when the thread's random
// generator cannot be seeded.
std::expected<Proven, CryptoError> prove(uint64_t amount, const Scalar& blinding, std::span<const uint8_t> context);

// True only when `proof` is a valid proof for `commitment` under `context`. Every
// malformed proof, including any length other than 672 bytes, gives false. Variable
// time (all inputs are public).
bool verify(std::span<const uint8_t> proof, const Commitment& commitment, std::span<const uint8_t> context);

}  // namespace rangeproof
}  // namespace quintaros::crypto

// JSON: an array of numbers; binary: the length as u64, then the bytes.
template <>
struct quintaros::types::Codec<quintaros::crypto::RangeProofBytes> {
  template <class W>
  static void write(W& w, const quintaros::crypto::RangeProofBytes& v) {
    w.write_byte_list(std::span<const uint8_t>(v.bytes));
  }
  template <class R>
  static bool read(R& r, quintaros::crypto::RangeProofBytes& v) {
    return r.read_byte_list(v.bytes);
  }
};
