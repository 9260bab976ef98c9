// Constant-time helpers for the range prover, whose multiplications all involve
// secret scalars or secret choices.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/detail/edwards.h"
#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto::rangeproof::detail {

// b when choice == 1, a when choice == 0, without a branch or index on choice.
Point select(const Point& a, const Point& b, uint64_t choice);

// 1·P .. 8·P of one point, affine: smaller to scan by masking and one product
// cheaper to add than other forms.
struct MulTable {
  std::array<crypto::detail::Affine, 8> multiples;
};

// Tables of all points, normalised together with one inversion.
std::vector<MulTable> mul_tables(std::span<const Point> points);

// Σ scalars[i]·P_i where tables[i] holds the multiples of P_i (Straus, signed
// radix 16, one shared doubling chain). Time and memory access depend on the number
// of terms only, never on the scalars or the points. Precondition: equal lengths.
Point msm(std::span<const Scalar> scalars, std::span<const MulTable* const> tables);

// The same for points without tables.
Point msm(std::span<const Scalar> scalars, std::span<const Point> points);

}  // namespace quintaros::crypto::rangeproof::detail
