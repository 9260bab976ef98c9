// Schnorr signatures over Ristretto255 with a generator the caller chooses (B for
// stealth, input and receipt signatures; H for the kernel excess signature).
//
// The nonce is derived from the secret key, the message and 32 fresh random bytes, so a
// failing random source makes signing deterministic, never unsafe. Pure functions;
// safe on any thread.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "crypto/schnorr_sig.h"

namespace quintaros::crypto::schnorr {

// Signs msg with secret x under generator G (public key x*G). Cannot fail. Constant
// time in x.
SchnorrSig sign(const Scalar& x, const Point& G, std::span<const uint8_t> msg);

// The challenge e of the equation s*G = R + e*P, from the encodings of R and P and the
// message. Shared with the batch verifier (schnorr_batch.h).
Scalar challenge(std::span<const uint8_t, 32> r, std::span<const uint8_t, 32> p, std::span<const uint8_t> msg);

// True only when sig is a valid signature on msg for public key P under generator G.
// False (never an error) for a non-canonical or invalid r, an s of l or more, or a
// failed equation. Does not refuse the identity as P or R: callers that must, check P.
// Variable time (all inputs public).
bool verify(const Point& P, const Point& G, std::span<const uint8_t> msg, const SchnorrSig& sig);

}  // namespace quintaros::crypto::schnorr
