#include "crypto/detail/batch_msm.h"

#include <gtest/gtest.h>

#include "crypto/generators.h"
#include "crypto/msm.h"
#include "inputs.h"

namespace quintaros::crypto::detail {
namespace {

using test_support::random_scalar;

// Points of every origin: fresh decodes (Z = 1), sums (Z != 1), the identity, repeats.
std::vector<Point> points_for(size_t n) {
  std::vector<Point> v;
  for (size_t i = 0; i < n; ++i) {
    const Point p = mul_base(random_scalar());
    switch (i % 4) {
      case 0: v.push_back(*Point::decode(p.encode())); break;
      case 1: v.push_back(p + generator_h()); break;
      case 2: v.push_back(i % 8 == 2 ? Point::identity() : p); break;
      default: v.push_back(v.front()); break;
    }
  }
  return v;
}

TEST(BatchMsm, EqualsTheGeneralSumOnEverySizeAndWindow) {
  EXPECT_TRUE(batch_msm_vartime({}, {}).is_identity());
  // Sizes on both sides of each change of window width.
  for (size_t n : {1, 2, 3, 17, 499, 500, 800, 1100}) {
    const auto points = points_for(n);
    std::vector<Scalar> scalars;
    for (size_t i = 0; i < n; ++i) {
      // Full-size, zero, small and largest scalars, so every digit and carry shows.
      if (i % 5 == 1) scalars.push_back(Scalar::zero());
      else if (i % 5 == 2) scalars.push_back(Scalar::from_u64(i));
      else if (i % 5 == 3) scalars.push_back(-Scalar::one());
      else scalars.push_back(random_scalar());
    }
    EXPECT_EQ(batch_msm_vartime(scalars, points), msm_vartime(scalars, points)) << n << " terms";
  }
}

TEST(BatchMsm, TermsThatCancelGiveTheIdentity) {
  const auto points = points_for(600);
  std::vector<Scalar> scalars;
  std::vector<Point> twice;
  for (const Point& p : points) {
    const Scalar k = random_scalar();
    scalars.push_back(k);
    scalars.push_back(-k);
    twice.push_back(p);
    twice.push_back(p);
  }
  EXPECT_TRUE(batch_msm_vartime(scalars, twice).is_identity());
}

}  // namespace
}  // namespace quintaros::crypto::detail
