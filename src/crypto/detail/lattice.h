// Splitting a challenge into a quotient of two half-size integers, so that a Schnorr check
// s*G == R + e*P becomes |b|*s*G - (+-a)*P - |b|*R == 0 with 127-bit a and b: half the
// doublings of the direct double multiplication (the group has prime order, so
// multiplying the equation by b != 0 keeps it equivalent).
#pragma once

#include "crypto/scalar.h"

namespace quintaros::crypto::detail {

struct HalfSizeQuotient {
  Scalar a;             // 0 <= a < 2^126
  Scalar b_abs;         // 1 <= |b| < 2^127
  bool b_negative;      // b = -b_abs when set
};

// a = b * e (mod l), from the extended Euclidean algorithm on (l, e) stopped at the first
// remainder below 2^126. Variable time: public challenges only.
HalfSizeQuotient half_size_quotient_vartime(const Scalar& e);

}  // namespace quintaros::crypto::detail
