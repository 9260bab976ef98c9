/*
 * Computes a sum of scalar multiples of points with signed-digit buckets. Scalars are cut into
 * windows of c bits, and each point is kept in two forms: extended, to be copied into an empty
 * bucket, and affine, for cheaper additions. The windows are then combined from the top down with
 * doublings, on the wider field representation when it is available.
 */
#include "crypto/detail/batch_msm.h"

#include <vector>

#include "crypto/detail/edwards.h"
#include "crypto/detail/tables.h"
#include "types/fatal.h"

namespace quintaros::crypto::detail {

namespace {

// Window width by the number of terms: wider windows as the count grows, so the
// buckets' fixed cost stays small beside the additions.
int window_bits(size_t n) { return n < 500 ? 6 : n < 800 ? 7 : n < 4000 ? 8 : n < 16000 ? 10 : 11; }

// ext[i] and aff[i] must be the same point, and digits holds the windows of term i at i * windows,
// lowest first.
template <typename F>
BasicExtended<F> buckets_on(std::span<const BasicExtended<F>> ext, std::span<const BasicAffine<F>> aff,
                            const std::vector<int16_t>& digits, int c, int windows) {
  const size_t n = ext.size();
  // Digits run up to 2^(c-1) in magnitude and the sign is handled by subtracting, so bucket b
  // stands for the multiple b + 1. For c = 6 that is 32 buckets.
  const size_t count = size_t{1} << (c - 1);
  std::vector<BasicExtended<F>> buckets(count);
  std::vector<char> used(count);
  BasicExtended<F> total = kIdentityExtendedOf<F>;
  for (int w = windows - 1; w >= 0; --w) {
    if (w != windows - 1) {
      // Multiplies the total by 2^c: c - 1 doublings stay projective and the last one returns to
      // extended form, which the next addition needs.
      BasicProjective<F> p = to_projective(total);
      for (int k = 0; k + 1 < c; ++k) p = to_projective(dbl(p));
      total = to_extended(dbl(p));
    }
    // Clearing the flags is enough; old bucket contents are overwritten on first use.
    std::fill(used.begin(), used.end(), 0);
    for (size_t i = 0; i < n; ++i) {
      const int d = digits[i * static_cast<size_t>(windows) + static_cast<size_t>(w)];
      if (d == 0) continue;
      const size_t b = static_cast<size_t>(d > 0 ? d : -d) - 1;
      if (!used[b]) {
        used[b] = 1;
        if (d > 0) {
          buckets[b] = ext[i];
          continue;
        }
        buckets[b] = kIdentityExtendedOf<F>;
      }
      buckets[b] = to_extended(d > 0 ? add(buckets[b], aff[i]) : sub(buckets[b], aff[i]));
    }
    // Σ (b+1)·bucket[b] as a running sum from the top.
    BasicExtended<F> running = kIdentityExtendedOf<F>, window_sum = kIdentityExtendedOf<F>;
    bool started = false;
    // With P in bucket 2 and Q in bucket 0, the window sum goes P, 2P, 3P + Q.
    for (size_t b = count; b-- > 0;) {
      if (used[b]) {
        running = started ? to_extended(add(running, to_cached(buckets[b]))) : buckets[b];
        started = true;
      }
      if (started) window_sum = to_extended(add(window_sum, to_cached(running)));
    }
    total = to_extended(add(total, to_cached(window_sum)));
  }
  return total;
}

}  // namespace

Point batch_msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
  if (scalars.size() != points.size()) quintaros::types::fatal("batch_msm_vartime: scalar and point counts differ");
  const size_t n = points.size();
  if (n == 0) return Point::identity();
  const int c = window_bits(n);
  // Rounds 253 / c up and adds one window for the carry out of signed digits: c = 6 gives 43 + 1 =
  // 44.
  const int windows = (253 + c - 1) / c + 1;
  std::vector<int16_t> digits(n * static_cast<size_t>(windows));
  for (size_t i = 0; i < n; ++i) signed_digits(scalars[i], c, windows, &digits[i * static_cast<size_t>(windows)]);

  std::vector<Extended> ext(n);
  for (size_t i = 0; i < n; ++i) ext[i] = points[i].extended();
  // A decoded point (or its negation) has Z = 1 and T = X·Y already: only the others
  // share the inversion.
  std::vector<Affine> aff(n);
  // Keeps the original indices, so the batch results can go back to their places.
  std::vector<size_t> others;
  for (size_t i = 0; i < n; ++i) {
    const Extended& e = ext[i];
    if (field::equal(e.Z, field::kOne)) {
      aff[i] = Affine{field::carry(field::add(e.Y, e.X)), field::sub(e.Y, e.X), field::mul(e.T, field::kD2)};
    } else {
      others.push_back(i);
    }
  }
  if (!others.empty()) {
    std::vector<Extended> rest(others.size());
    for (size_t k = 0; k < others.size(); ++k) rest[k] = ext[others[k]];
    std::vector<Affine> rest_aff(others.size());
    to_affine_batch(rest, rest_aff);
    for (size_t k = 0; k < others.size(); ++k) aff[others[k]] = rest_aff[k];
  }
  if (field::wide_available()) {
    std::vector<BasicExtended<field64::Fe>> ext_w(n);
    std::vector<BasicAffine<field64::Fe>> aff_w(n);
    for (size_t i = 0; i < n; ++i) {
      ext_w[i] = to_wide(ext[i]);
      aff_w[i] = to_wide(aff[i]);
    }
    return Point(from_wide(buckets_on<field64::Fe>(ext_w, aff_w, digits, c, windows)));
  }
  return Point(buckets_on<Fe>(ext, aff, digits, c, windows));
}

}  // namespace quintaros::crypto::detail
