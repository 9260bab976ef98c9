#include "crypto/detail/rangeproof_msm.h"

#include <array>
#include <vector>

#include "crypto/detail/edwards.h"
#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto::rangeproof::internal {
namespace {

using crypto::detail::Cached;
using crypto::detail::Extended;

// 1·P .. 8·P, in the form that is cheapest to add.
using Multiples = std::array<Cached, 8>;

Multiples multiples(const Point& p) {
  Multiples t;
  const Extended& e = p.extended();
  t[0] = crypto::detail::to_cached(e);
  Extended acc = crypto::detail::dbl_extended(e);
  t[1] = crypto::detail::to_cached(acc);
  for (size_t j = 2; j < t.size(); ++j) {
    acc = crypto::detail::to_extended(crypto::detail::add(acc, t[0]));
    t[j] = crypto::detail::to_cached(acc);
  }
  return t;
}

}  // namespace

Point select(const Point& a, const Point& b, uint64_t choice) {
  const auto& ea = a.extended();
  const auto& eb = b.extended();
  return Point(Extended{field::select(ea.X, eb.X, choice), field::select(ea.Y, eb.Y, choice),
                        field::select(ea.Z, eb.Z, choice), field::select(ea.T, eb.T, choice)});
}

Point msm(std::span<const Scalar> scalars, std::span<const Point> points) {
  if (scalars.size() != points.size()) quintaros::fatal("msm: scalar and point counts differ");
  const size_t n = points.size();
  std::vector<Multiples> tables;
  tables.reserve(n);
  for (const Point& p : points) tables.push_back(multiples(p));
  std::vector<std::array<int8_t, 64>> digits(n);
  for (size_t i = 0; i < n; ++i) digits[i] = scalars[i].to_radix16();

  Extended acc = crypto::detail::kIdentityExtended;
  for (int w = 63; w >= 0; --w) {
    if (w != 63) {
      // acc ·= 16: three doublings in projective form, the last back to extended.
      crypto::detail::Projective p = crypto::detail::to_projective(acc);
      for (int k = 0; k < 3; ++k) p = crypto::detail::to_projective(crypto::detail::dbl(p));
      acc = crypto::detail::to_extended(crypto::detail::dbl(p));
    }
    for (size_t i = 0; i < n; ++i) {
      const Cached term = crypto::detail::select_signed<Cached>(tables[i], digits[i][static_cast<size_t>(w)],
                                                                crypto::detail::kIdentityCached);
      acc = crypto::detail::to_extended(crypto::detail::add(acc, term));
    }
  }
  // The digits spell the secret scalars.
  secure_wipe(digits.data(), digits.size() * sizeof(digits[0]));
  return Point(acc);
}

}  // namespace quintaros::crypto::rangeproof::internal
