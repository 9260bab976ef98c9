// The large multi-scalar sums of batch verification (range proofs, signatures): signed
// bucket sums like pippenger_msm_vartime, with every point normalised to affine form once
// (one inversion for the whole list), so that each of the many bucket additions costs
// one product less, and each bucket's first point copied in instead of added to the
// identity. Variable time: public data only.
#pragma once

#include <span>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto::detail {

// Σ scalars[i]·points[i]; the identity for no terms. Precondition: equal sizes (fatal
// otherwise). Meant for hundreds of terms and more; msm_vartime is better below that.
Point batch_msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points);

}  // namespace quintaros::crypto::detail
