// The range-proof protocol on a transcript the caller has prepared. The public
// prove/verify prepare the "quintaros:rangeproof:v2" transcript with its context;
// tests use these to check proofs made under other transcripts.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>

#include "crypto/merlin.h"
#include "crypto/rangeproof.h"
#include "crypto/rangeproof_generators.h"

namespace quintaros::crypto::rangeproof::detail {

std::expected<Proven, CryptoError> prove_with_transcript(Transcript& transcript, uint64_t amount,
                                                         const Scalar& blinding);

// The verifier's single multiplication: the proof holds exactly when
//   Σ fixed[i]·F_i + Σ dyn[j]·dyn_points[j]
// is the identity, where F = B, H, G_0..G_63, H_0..H_63 and the dynamic points are
// A, S, T_1, T_2, L_0..L_5, R_0..R_5, V. None when the proof is malformed.
struct VerificationTerms {
  static constexpr size_t kFixed = 2 + 2 * kBits;
  static constexpr size_t kDyn = 4 + 2 * 6 + 1;
  std::array<Scalar, kFixed> fixed;
  std::array<Scalar, kDyn> dyn;
  std::array<Point, kDyn> dyn_points;
};
// What the verifier reads from a proof: its scalars (canonical), its points (decoded,
// none but V the identity) in the order of VerificationTerms::dyn_points, and the
// transcript's challenges. None when the proof is malformed.
struct ProofReading {
  Scalar t_x, t_x_blinding, e_blinding, a, b;
  Scalar y, z, x, w;
  std::array<Scalar, 6> u;
  std::array<Point, VerificationTerms::kDyn> dyn_points;
};
// `decoded_commitment`, when given, is the commitment already decoded (the caller's
// own decoding of those bytes), so that it is not decoded again.
std::optional<ProofReading> read_proof(Transcript& transcript, std::span<const uint8_t> proof,
                                       const Commitment& commitment, const Point* decoded_commitment = nullptr);

std::optional<VerificationTerms> verification_terms(Transcript& transcript, std::span<const uint8_t> proof,
                                                    const Commitment& commitment);

bool verify_with_transcript(Transcript& transcript, std::span<const uint8_t> proof, const Commitment& commitment);

}  // namespace quintaros::crypto::rangeproof::detail
