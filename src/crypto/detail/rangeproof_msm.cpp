/*
 * Adds up products of secret scalars and points with a sequence of operations fixed by the number
 * of terms. mul_tables turns points into eight affine multiples apiece; msm recodes the scalars
 * into 64 signed digits and passes both to msm_on, which works from the top digit down on one
 * shared accumulator. The overload that takes points builds temporary tables first and then
 * follows the same path. The digits are wiped before the result is returned.
 */
#include "crypto/detail/rangeproof_msm.h"

#include <algorithm>

#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto::rangeproof::detail {

using crypto::detail::Affine;
using crypto::detail::Extended;

// One choice drives all four coordinates, so the result keeps the T that belongs to its X, Y and
// Z.
Point select(const Point& a, const Point& b, uint64_t choice) {
  const auto& ea = a.extended();
  const auto& eb = b.extended();
  return Point(Extended{field::select(ea.X, eb.X, choice), field::select(ea.Y, eb.Y, choice),
                        field::select(ea.Z, eb.Z, choice), field::select(ea.T, eb.T, choice)});
}

std::vector<MulTable> mul_tables(std::span<const Point> points) {
  std::vector<Extended> ext(8 * points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const Extended& e = points[i].extended();
    const auto cached = crypto::detail::to_cached(e);
    // ext[8i + j] holds (j+1)·P_i: for i = 2, ext[16] is P_2 and ext[19] is 4·P_2.
    ext[8 * i] = e;
    for (size_t j = 1; j < 8; ++j) {
      ext[8 * i + j] = crypto::detail::to_extended(crypto::detail::add(ext[8 * i + j - 1], cached));
    }
  }
  std::vector<Affine> affine(ext.size());
  crypto::detail::to_affine_batch(ext, affine);
  std::vector<MulTable> tables(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    std::copy_n(affine.begin() + static_cast<std::ptrdiff_t>(8 * i), 8, tables[i].multiples.begin());
  }
  return tables;
}

namespace {

// sum over i of digits[i] * table[i], constant time, over the field type F.
// table(i) gives the multiples of the i-th point.
template <typename F, typename Table>
crypto::detail::BasicExtended<F> msm_on(const std::vector<std::array<int8_t, 64>>& digits, Table table) {
  namespace cd = crypto::detail;
  const size_t n = digits.size();
  cd::BasicExtended<F> acc = cd::kIdentityExtendedOf<F>;
  for (int w = 63; w >= 0; --w) {
    // At the top digit the accumulator is still the identity, so the doublings start one digit
    // later. The branch depends on w alone, not on a scalar.
    if (w != 63) {
      // acc ·= 16: three doublings in projective form, the last back to extended.
      cd::BasicProjective<F> p = cd::to_projective(acc);
      for (int k = 0; k < 3; ++k) p = cd::to_projective(cd::dbl(p));
      acc = cd::to_extended(cd::dbl(p));
    }
    for (size_t i = 0; i < n; ++i) {
      // A zero digit adds the identity instead of being skipped, so there are 64·n additions for
      // any scalars.
      const cd::BasicAffine<F> term = cd::select_signed<cd::BasicAffine<F>>(
          table(i), digits[i][static_cast<size_t>(w)], cd::kIdentityAffineOf<F>);
      acc = cd::to_extended(cd::add(acc, term));
    }
  }
  return acc;
}

}  // namespace

Point msm(std::span<const Scalar> scalars, std::span<const MulTable* const> tables) {
  // The loops below take their count from tables and would read past the end of a shorter scalars.
  if (scalars.size() != tables.size()) quintaros::types::fatal("msm: scalar and point counts differ");
  const size_t n = tables.size();
  std::vector<std::array<int8_t, 64>> digits(n);
  for (size_t i = 0; i < n; ++i) digits[i] = scalars[i].to_radix16();
  Extended acc;
  if (field::wide_available()) {
    // The whole sum on the four-limb field; the (public) tables convert once.
    using WideAffine = crypto::detail::BasicAffine<field64::Fe>;
    std::vector<std::array<WideAffine, 8>> wide(n);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < 8; ++j) wide[i][j] = crypto::detail::to_wide(tables[i]->multiples[j]);
    acc = crypto::detail::from_wide(
        msm_on<field64::Fe>(digits, [&](size_t i) -> const std::array<WideAffine, 8>& { return wide[i]; }));
  } else {
    acc = msm_on<field::Fe>(digits, [&](size_t i) -> const std::array<Affine, 8>& { return tables[i]->multiples; });
  }
  // The digits spell the secret scalars.
  types::secure_wipe(digits.data(), digits.size() * sizeof(digits[0]));
  return Point(acc);
}

Point msm(std::span<const Scalar> scalars, std::span<const Point> points) {
  const std::vector<MulTable> tables = mul_tables(points);
  // The pointers in refs go into tables, which is not resized afterwards and outlives the call
  // below.
  std::vector<const MulTable*> refs(tables.size());
  for (size_t i = 0; i < tables.size(); ++i) refs[i] = &tables[i];
  return msm(scalars, refs);
}

}  // namespace quintaros::crypto::rangeproof::detail
