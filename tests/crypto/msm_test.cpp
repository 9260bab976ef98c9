/*
 * Checks multi-scalar multiplication, the sum of scalar times point over many terms, by computing
 * each sum in more than one way. The general entry and its two algorithms are held against a plain
 * term-by-term sum; FixedMsm, which is built once for a set of points, is then held against the
 * general entry. Further tests check the per-point tables entry by entry and the fatal checks on
 * mismatched input. Terms are random on each run, with awkward scalars placed at fixed positions.
 */
#include "crypto/msm.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "crypto/detail/msm_algorithms.h"
#include "crypto/detail/tables.h"
#include "crypto/generators.h"
#include "inputs.h"

namespace quintaros::crypto {
namespace {

using test_support::random_scalar;

// Parallel arrays: scalars[i] multiplies points[i], so both must keep the same length.
struct Terms {
  std::vector<Scalar> scalars;
  std::vector<Point> points;
};

// Random terms, with zero, one and -1 scalars and repeated points mixed in, since those
// are where digit recodings and bucket sums go wrong.
Terms make_terms(size_t n) {
  Terms t;
  for (size_t i = 0; i < n; ++i) {
    Scalar k = random_scalar();
    // The special scalars first appear at i = 3, 5 and 7, so very small sizes hold random ones
    // only. Where two conditions meet the later line wins: i = 135 is 3 mod 11 and 5 mod 13, and
    // gets one.
    if (i % 11 == 3) k = Scalar::zero();
    if (i % 13 == 5) k = Scalar::one();
    if (i % 17 == 7) k = -Scalar::one();
    t.scalars.push_back(k);
    // Term 9 reuses the point of term 8, and term 28 that of term 27, each with a scalar of its
    // own. Ten terms are thus the fewest that hold every special case.
    t.points.push_back(i % 19 == 9 && i > 0 ? t.points[i - 1] : mul_base(random_scalar()));
  }
  return t;
}

// The reference: one constant-time product per term, added up.
Point naive(std::span<const Scalar> s, std::span<const Point> p) {
  // Starts from the identity, which is also the result for no terms.
  Point acc;
  for (size_t i = 0; i < s.size(); ++i) acc += p[i].mul(s[i]);
  return acc;
}

// The public entry and both algorithms behind it, each on every size, so the switch
// between them hides no fault.
TEST(MsmTest, MatchesNaiveSumAcrossSizes) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 64; ++n) sizes.push_back(n);
  for (size_t n : {159, 160, 200, 520}) sizes.push_back(n);
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const Terms t = make_terms(n);
    // Encodings are compared because equal points can be held in different internal coordinates.
    const auto want = naive(t.scalars, t.points).encode();
    EXPECT_EQ(msm_vartime(t.scalars, t.points).encode(), want);
    EXPECT_EQ(detail::straus_msm_vartime(t.scalars, t.points).encode(), want);
    EXPECT_EQ(detail::pippenger_msm_vartime(t.scalars, t.points).encode(), want);
  }
}

// Each term again with its scalar negated: the total is the identity, on both algorithms.
TEST(MsmTest, SumThatCancelsIsTheIdentity) {
  for (size_t n : {10, 200}) {
    SCOPED_TRACE(n);
    Terms t = make_terms(n);
    // The bound is the original n, since the vectors grow to 2n inside the loop. push_back copes
    // with an argument that refers into the same vector, even when it reallocates.
    for (size_t i = 0; i < n; ++i) {
      t.scalars.push_back(-t.scalars[i]);
      t.points.push_back(t.points[i]);
    }
    EXPECT_TRUE(detail::straus_msm_vartime(t.scalars, t.points).is_identity());
    EXPECT_TRUE(detail::pippenger_msm_vartime(t.scalars, t.points).is_identity());
  }
}

// Builds one FixedMsm for the whole suite, over 22 points: the two generators at indices 0 and 1,
// then 20 random ones. The tests only read it, so their order does not matter.
class FixedMsmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixed_points_ = new std::vector<Point>{generator_b(), generator_h()};
    for (int i = 0; i < 20; ++i) fixed_points_->push_back(mul_base(random_scalar()));
    fixed_ = new FixedMsm(*fixed_points_);
  }
  static void TearDownTestSuite() {
    // The reverse of the building order: the tables go before the points they were built from.
    delete fixed_;
    delete fixed_points_;
  }
  static std::vector<Point>* fixed_points_;
  static FixedMsm* fixed_;
};
std::vector<Point>* FixedMsmTest::fixed_points_ = nullptr;
FixedMsm* FixedMsmTest::fixed_ = nullptr;

TEST_F(FixedMsmTest, MatchesMsmOverAllTerms) {
  struct Case {
    size_t fixed, dyn;
  };
  const Case cases[] = {{0, 0}, {0, 3}, {1, 0}, {2, 1}, {22, 0}, {22, 17}, {7, 40}};
  ASSERT_EQ(fixed_->size(), 22u);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fixed << " fixed, " << c.dyn << " dynamic");
    const Terms f = make_terms(c.fixed), d = make_terms(c.dyn);
    std::vector<Scalar> all_s = f.scalars;
    // Fixed scalars pair with the first fixed points in order, so only the scalars of f are used.
    // The case {7, 40} compares a sum of 7 + 40 = 47 terms.
    std::vector<Point> all_p(fixed_points_->begin(), fixed_points_->begin() + c.fixed);
    all_s.insert(all_s.end(), d.scalars.begin(), d.scalars.end());
    all_p.insert(all_p.end(), d.points.begin(), d.points.end());
    EXPECT_EQ(fixed_->msm_vartime(f.scalars, d.scalars, d.points).encode(), msm_vartime(all_s, all_p).encode());
  }
}

TEST_F(FixedMsmTest, SumsOverChosenFixedPoints) {
  struct Case {
    const char* name;
    std::vector<size_t> indices;
  };
  const Case cases[] = {
      {"none", {}},
      {"one", {5}},
      {"first and last", {0, 21}},
      {"strided, out of order", {17, 9, 1, 13, 5}},
      {"a repeated index", {3, 3, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Terms t = make_terms(c.indices.size());
    std::vector<Point> points;
    for (size_t i : c.indices) points.push_back((*fixed_points_)[i]);
    // Scalar k goes with the point at indices[k], so {3, 3, 8} must give (s0 + s1) * P3 + s2 * P8.
    EXPECT_EQ(fixed_->msm_vartime_at(c.indices, t.scalars).encode(), msm_vartime(t.scalars, points).encode());
  }
}

// A per-point table holds P, 3P, ..., 15P in both of its forms, whichever field built it.
TEST(MsmTest, CachedTablesHoldTheOddMultiples) {
  using namespace detail;
  const Point p = mul_base(test_support::random_scalar());
  // force_path outlasts this test, so the choice is noted here and put back at the end for the
  // tests that follow.
  const bool before = field::wide_available();
  for (const field::Path path : {field::Path::kPortable, field::Path::kWide}) {
    // A path that force_path turns down is skipped; without the wide one, only the portable tables
    // are checked.
    if (!field::force_path(path)) continue;
    SCOPED_TRACE(path == field::Path::kWide ? "wide" : "portable");
    // Must be built after force_path: the path in force at construction decides whether the wide
    // form exists.
    const CachedNafTable t(p);
    EXPECT_EQ(t.wide_data() != nullptr, path == field::Path::kWide);
    Point want = p;  // (2i + 1)P by repeated addition
    for (size_t i = 0; i < t.odd.size(); want = want + p + p, ++i) {
      // Adding the entry to the identity gives the entry's point back.
      EXPECT_TRUE(Point(to_extended(add(kIdentityExtended, t.odd[i]))) == want) << i;
      if (t.wide_data() != nullptr) {
        const auto w = to_extended(add(kIdentityExtendedOf<field64::Fe>, t.odd_wide[i]));
        EXPECT_TRUE(Point(from_wide(w)) == want) << i;
      }
    }
  }
  field::force_path(before ? field::Path::kWide : field::Path::kPortable);
}

TEST(MsmDeathTest, MismatchedSizesAreFatal) {
  std::vector<Scalar> s(2);
  std::vector<Point> p(3);
  EXPECT_DEATH(msm_vartime(s, p), "counts differ");
  FixedMsm f(std::span<const Point>(p.data(), 1));
  EXPECT_DEATH(f.msm_vartime(s, {}, {}), "more scalars");
  // Both lists meet two scalars. The first has one index and fails the count check; the second
  // passes it, and its index 1 is refused because f holds one point, at index 0.
  const size_t one[] = {0}, past[] = {0, 1};
  EXPECT_DEATH((void)f.msm_vartime_at(one, s), "counts differ");
  EXPECT_DEATH((void)f.msm_vartime_at(past, s), "past the fixed points");
}

}  // namespace
}  // namespace quintaros::crypto
