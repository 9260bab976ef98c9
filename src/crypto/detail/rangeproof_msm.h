// Constant-time helpers for the range prover, whose multiplications all involve
// secret scalars or secret choices.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto::rangeproof::internal {

// b when choice == 1, a when choice == 0, without a branch or index on choice.
Point select(const Point& a, const Point& b, uint64_t choice);

// Σ scalars[i]·points[i] (Straus, signed radix 16, one shared doubling chain). Time
// and memory access depend on the number of terms only, never on the scalars or the
// points. Precondition: equal lengths.
Point msm(std::span<const Scalar> scalars, std::span<const Point> points);

}  // namespace quintaros::crypto::rangeproof::internal
