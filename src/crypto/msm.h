// Multi-scalar multiplication over Ristretto255: sum of scalars[i] * points[i].
//
// Everything here is variable time: the timing depends on the scalars and points, so
// use it for verification of public data only. FixedMsm precomputes tables for a list
// of points that never changes (range-proof generators); after construction it is
// read only and may be shared by any number of threads.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"

namespace quintaros::crypto {

// Sum of scalars[i] * points[i]; Straus (interleaved width-5 NAF) for small inputs,
// Pippenger buckets from 160 terms. Precondition: equal sizes (fatal otherwise).
// An empty input gives the identity.
Point msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points);

class FixedMsm {
 public:
  // Builds width-8 NAF tables of odd multiples of every fixed point: 64 affine points,
  // about 7.5 KiB, per fixed point.
  explicit FixedMsm(std::span<const Point> fixed_points);
  ~FixedMsm();
  FixedMsm(FixedMsm&&) noexcept;
  FixedMsm& operator=(FixedMsm&&) noexcept;

  // sum fixed_scalars[i]*fixed[i] + dyn_scalars[j]*dyn_points[j].
  // Preconditions (fatal otherwise): fixed_scalars.size() <= the fixed count,
  // dyn_scalars.size() == dyn_points.size().
  Point msm_vartime(std::span<const Scalar> fixed_scalars, std::span<const Scalar> dyn_scalars,
                    std::span<const Point> dyn_points) const;

  // sum scalars[k]*fixed[indices[k]]: a sum over some of the fixed points, in any
  // order (an index may repeat). Preconditions (fatal otherwise): equal lengths, every
  // index below the fixed count.
  Point msm_vartime_at(std::span<const size_t> indices, std::span<const Scalar> scalars) const;

  size_t size() const;

 private:
  struct Tables;
  std::unique_ptr<Tables> tables_;
};

}  // namespace quintaros::crypto
