/*
 * Computes sums of scalar times point by one of two methods, chosen by the number of terms. Small
 * sums recode each scalar into a sparse signed form and add from small tables of odd multiples;
 * large ones sort points into buckets by digit, window by window. FixedMsm builds wider tables
 * once for points that are reused, then mixes them with tables built per call for the others. NAF
 * terms hold pointers into those tables, so the tables must outlive the final straus_vartime call.
 */
#include "crypto/msm.h"

#include "crypto/detail/edwards.h"
#include "crypto/detail/msm_algorithms.h"
#include "crypto/detail/tables.h"
#include "types/fatal.h"

namespace quintaros::crypto {

using namespace detail;

namespace {

// Below this many terms interleaved NAF beats buckets; they tie near 160 terms
// (BM_Ours_MsmAlgorithm in group_bench).
constexpr size_t kPippengerThreshold = 160;

}  // namespace

Point detail::straus_msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
  std::vector<CachedNafTable> tables;
  // With the full size reserved, emplace_back never reallocates, so the pointers stored in terms
  // stay valid.
  tables.reserve(points.size());
  std::vector<NafTerm> terms(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    tables.emplace_back(points[i]);
    // The width must match the table: width 5 gives odd digits from -15 to 15, so eight odd
    // multiples are enough.
    terms[i].naf = scalars[i].to_wnaf_vartime(5);
    terms[i].cached = tables.back().odd.data();
    terms[i].cached_wide = tables.back().wide_data();
  }
  return straus_vartime(terms);
}

namespace {

std::vector<int32_t> digits_of(const Scalar& k, int c, int count) {
  std::vector<int32_t> out(static_cast<size_t>(count));
  detail::signed_digits(k, c, count, out.data());
  return out;
}

}  // namespace

namespace {

// Bucket sums over the field type F of points already in that form.
template <typename F>
BasicExtended<F> pippenger_on(std::span<const BasicCached<F>> cached, const std::vector<std::vector<int32_t>>& digits,
                              int c, int windows) {
  const size_t n = cached.size();
  // Digits are signed with magnitude at most 2^(c-1), which halves the buckets an unsigned digit
  // would need. Bucket b collects digits of b+1 and -(b+1): with c = 6 there are 32 buckets, and
  // digit -5 subtracts its point from bucket 4.
  const size_t buckets_count = size_t{1} << (c - 1);
  std::vector<BasicExtended<F>> buckets(buckets_count);
  BasicExtended<F> total = kIdentityExtendedOf<F>;
  for (int w = windows - 1; w >= 0; --w) {
    // The top window has nothing to shift yet, as total is still the identity.
    if (w != windows - 1) {
      // total *= 2^c: the doublings between the first and the last skip T.
      BasicProjective<F> pr = to_projective(total);
      for (int k = 1; k < c; ++k) pr = to_projective(dbl(pr));
      total = to_extended(dbl(pr));
    }
    // Buckets belong to one window; leftovers would be counted again at the wrong weight.
    for (auto& b : buckets) b = kIdentityExtendedOf<F>;
    for (size_t i = 0; i < n; ++i) {
      const int32_t d = digits[i][w];
      if (d > 0) buckets[d - 1] = to_extended(add(buckets[d - 1], cached[i]));
      else if (d < 0) buckets[-d - 1] = to_extended(sub(buckets[-d - 1], cached[i]));
    }
    // sum_b (b+1) * bucket[b] as a running sum from the top.
    BasicExtended<F> running = kIdentityExtendedOf<F>, window_sum = kIdentityExtendedOf<F>;
    // With three buckets, running takes the values b2, b2+b1, b2+b1+b0, and their sum is 3·b2 +
    // 2·b1 + b0, the weights wanted, without a multiplication. The test before the decrement lets
    // an unsigned index reach 0 and stop.
    for (size_t b = buckets_count; b-- > 0;) {
      running = to_extended(add(running, to_cached(buckets[b])));
      window_sum = to_extended(add(window_sum, to_cached(running)));
    }
    total = to_extended(add(total, to_cached(window_sum)));
  }
  return total;
}

}  // namespace

Point detail::pippenger_msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
  const size_t n = points.size();
  // Wider windows mean fewer passes but twice the buckets for each extra bit, which pays off only
  // with more points.
  const int c = n < 500 ? 6 : n < 800 ? 7 : n < 4000 ? 8 : 10;
  // One more than 253/c rounded up: c = 6 gives 43 + 1 = 44. The recoding and pippenger_on must
  // use the same count, since digits[i][w] is indexed by it.
  const int windows = (253 + c - 1) / c + 1;
  std::vector<std::vector<int32_t>> digits(n);
  for (size_t i = 0; i < n; ++i) digits[i] = digits_of(scalars[i], c, windows);
  // Both branches run the same algorithm; this one converts the points to the other field form
  // once and converts the result back at the end.
  if (field::wide_available()) {
    std::vector<BasicCached<field64::Fe>> cached(n);
    for (size_t i = 0; i < n; ++i) cached[i] = to_cached(to_wide(points[i].extended()));
    return Point(from_wide(pippenger_on<field64::Fe>(cached, digits, c, windows)));
  }
  std::vector<Cached> cached(n);
  for (size_t i = 0; i < n; ++i) cached[i] = to_cached(points[i].extended());
  return Point(pippenger_on<Fe>(cached, digits, c, windows));
}

Point msm_vartime(std::span<const Scalar> scalars, std::span<const Point> points) {
  // Both methods index scalars by the point count, so a mismatch must stop here. 159 terms go to
  // Straus, 160 to buckets.
  if (scalars.size() != points.size()) quintaros::types::fatal("msm_vartime: scalar and point counts differ");
  if (points.size() < kPippengerThreshold) return straus_msm_vartime(scalars, points);
  return pippenger_msm_vartime(scalars, points);
}

struct FixedMsm::Tables {
  std::vector<AffineNafTable> fixed;
};

FixedMsm::FixedMsm(std::span<const Point> fixed_points) : tables_(std::make_unique<Tables>()) {
  tables_->fixed.reserve(fixed_points.size());
  for (const auto& p : fixed_points) tables_->fixed.emplace_back(p, 8);
}
// Defined here, where Tables is complete, because unique_ptr needs that to delete it. A moved-from
// FixedMsm holds no tables and may only be assigned to or destroyed.
FixedMsm::~FixedMsm() = default;
FixedMsm::FixedMsm(FixedMsm&&) noexcept = default;
FixedMsm& FixedMsm::operator=(FixedMsm&&) noexcept = default;

size_t FixedMsm::size() const { return tables_->fixed.size(); }

// Each position makes its own term, so index 3 listed with scalars 2 and 5 contributes 7 times
// point 3.
Point FixedMsm::msm_vartime_at(std::span<const size_t> indices, std::span<const Scalar> scalars) const {
  if (indices.size() != scalars.size()) quintaros::types::fatal("FixedMsm: scalar and index counts differ");
  std::vector<NafTerm> terms(indices.size());
  for (size_t k = 0; k < indices.size(); ++k) {
    if (indices[k] >= tables_->fixed.size()) quintaros::types::fatal("FixedMsm: index past the fixed points");
    // Must equal the width given to the tables in the constructor.
    terms[k].naf = scalars[k].to_wnaf_vartime(8);
    terms[k].affine = tables_->fixed[indices[k]].odd.data();
    terms[k].affine_wide = tables_->fixed[indices[k]].wide_data();
  }
  return straus_vartime(terms);
}

Point FixedMsm::msm_vartime(std::span<const Scalar> fixed_scalars, std::span<const Scalar> dyn_scalars,
                            std::span<const Point> dyn_points) const {
  // Fewer scalars are allowed: they pair with the first fixed points, and the rest count as zero.
  if (fixed_scalars.size() > tables_->fixed.size()) quintaros::types::fatal("FixedMsm: more scalars than fixed points");
  if (dyn_scalars.size() != dyn_points.size()) quintaros::types::fatal("FixedMsm: scalar and point counts differ");
  std::vector<CachedNafTable> dyn_tables;
  dyn_tables.reserve(dyn_points.size());
  std::vector<NafTerm> terms;
  terms.reserve(fixed_scalars.size() + dyn_points.size());
  for (size_t i = 0; i < fixed_scalars.size(); ++i) {
    NafTerm& t = terms.emplace_back();
    t.naf = fixed_scalars[i].to_wnaf_vartime(8);
    t.affine = tables_->fixed[i].odd.data();
    t.affine_wide = tables_->fixed[i].wide_data();
  }
  for (size_t j = 0; j < dyn_points.size(); ++j) {
    dyn_tables.emplace_back(dyn_points[j]);
    NafTerm& t = terms.emplace_back();
    t.naf = dyn_scalars[j].to_wnaf_vartime(5);
    t.cached = dyn_tables.back().odd.data();
    t.cached_wide = dyn_tables.back().wide_data();
  }
  // Fixed and dynamic terms go in together, so they share one chain of doublings despite their
  // different widths.
  return straus_vartime(terms);
}

}  // namespace quintaros::crypto
