// The two multi-scalar algorithms behind msm_vartime, exposed so that tests check both on
// every size and benchmarks can place the switch between them. Variable time.
#pragma once

#include <span>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto::detail {

// Interleaved width-5 NAF over per-point tables of odd multiples.
Point straus_msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points);
// Signed-digit buckets, window chosen by the number of terms.
Point pippenger_msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points);

}  // namespace quintaros::crypto::detail
