// Four constant-time multiplications of points by one scalar at once, for processors
// with AVX2: one point per lane, the formulas of edwards.h, each field operation doing
// the work of four. A wallet multiplies every output's key by the same secret, so its
// scan runs four outputs at a time.
//
// The field elements here have ten limbs of 26 and 25 bits, so that their products run
// as 32x32->64-bit vector multiplications: four lanes of these take about three times
// the time of one 64-bit-limb product, and a quarter of the work each.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/field25519.h"
#include "crypto/ristretto.h"

namespace quintaros::crypto::detail::x4 {

// True when the processor and the operating system run AVX2 and a known product came
// out right on first use; decided once.
bool supported();
// Whether the point multiplication takes this path: where supported, unless turned off.
bool in_use();
// Tests and benchmarks only: turns the path off, or back on where supported. Returns
// false when asked to turn it on where it is not supported.
bool use(bool on);

// k*P_j for each of four points from the signed radix-16 digits of k (each in [-8, 8]),
// constant time. Callers must check in_use() first. Same results as one at a time.
std::array<Extended, 4> mul4_radix16(const std::array<Extended, 4>& p, const std::array<int8_t, 64>& digits);

// Four products and four squares side by side: the field operations under the curve
// formulas above, for tests against the five-limb field. Outputs are tight.
std::array<field::Fe, 4> mul_lanes(const std::array<field::Fe, 4>& a, const std::array<field::Fe, 4>& b);
std::array<field::Fe, 4> square_lanes(const std::array<field::Fe, 4>& a);
// Products of raw ten-limb values (lane l of a times lane l of b), for tests of the
// widest limbs the products accept: 2^27 + 2^24 in even limbs, 2^26 + 2^23 in odd ones.
std::array<field::Fe, 4> mul_raw_limbs(const std::array<std::array<uint32_t, 10>, 4>& a,
                                       const std::array<std::array<uint32_t, 10>, 4>& b);

}  // namespace quintaros::crypto::detail::x4
