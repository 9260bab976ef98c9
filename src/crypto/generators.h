// The fixed generators of the Pedersen pair: B, the Ristretto255 base point, and H, the
// blinding generator, the RFC 9496 element derivation of SHA3-512(encoding of B).
// Nobody knows log_B(H), which is what makes commitments binding.
// Built once on first use under the compiler's thread-safe static initialisation.
#pragma once

#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto {

const Point& generator_b();
const Point& generator_h();
// k*H, constant time, from a table built once.
Point mul_h(const Scalar& k);

}  // namespace quintaros::crypto
