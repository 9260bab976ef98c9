// The range-proof protocol on a transcript the caller has prepared. The public
// prove/verify prepare the "quintaros:rangeproof:v2" transcript with its context;
// tests use these to check proofs made under other transcripts.
#pragma once

#include <expected>
#include <span>

#include "crypto/merlin.h"
#include "crypto/rangeproof.h"

namespace quintaros::crypto::rangeproof::internal {

std::expected<Proven, CryptoError> prove_with_transcript(Transcript& transcript, uint64_t amount,
                                                         const Scalar& blinding);

bool verify_with_transcript(Transcript& transcript, std::span<const uint8_t> proof, const Commitment& commitment);

}  // namespace quintaros::crypto::rangeproof::internal
