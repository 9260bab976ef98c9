// The four-lane arithmetic against the five-limb field and the scalar multiplication:
// products at the widest limbs they accept, and the multiplication on both paths.
#include "crypto/detail/edwards_x4.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "inputs.h"

namespace quintaros::crypto {
namespace {

using detail::x4::mul_lanes;
using detail::x4::square_lanes;
using test_support::random_scalar;

class FourLanes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!detail::x4::supported()) GTEST_SKIP() << "processor lacks AVX2";
  }
};

field::Fe fe_of_bytes(std::array<uint8_t, 32> b) { return field::from_bytes(b); }

// 0, 1, p - 1, p, p + 1, 2^255 - 1, values with every limb at its top, and random ones.
std::vector<field::Fe> field_inputs() {
  std::vector<field::Fe> v{field::kZero, field::kOne};
  std::array<uint8_t, 32> b;
  b.fill(0xff);
  b[31] = 0x7f;
  for (uint8_t low : {0xec, 0xed, 0xee, 0xff}) {
    b[0] = low;
    v.push_back(fe_of_bytes(b));
  }
  v.push_back(field::Fe{{field::kMask51, field::kMask51, field::kMask51, field::kMask51, field::kMask51}});
  // Tight but not carried: limbs just under 2^52.
  v.push_back(field::Fe{{(uint64_t{1} << 52) - 1, (uint64_t{1} << 52) - 1, (uint64_t{1} << 52) - 1,
                         (uint64_t{1} << 52) - 1, (uint64_t{1} << 52) - 1}});
  for (int i = 0; i < 120; ++i) {
    randombytes_buf(b.data(), b.size());
    v.push_back(fe_of_bytes(b));
  }
  return v;
}

TEST_F(FourLanes, ProductsAndSquaresMatchTheFiveLimbField) {
  const auto in = field_inputs();
  for (size_t i = 0; i + 3 < in.size(); ++i) {
    const std::array<field::Fe, 4> a{in[i], in[i + 1], in[i + 2], in[i + 3]};
    const std::array<field::Fe, 4> b{in[in.size() - 1 - i], in[i], in[(i * 7) % in.size()], in[(i * 13) % in.size()]};
    const auto m = mul_lanes(a, b);
    const auto s = square_lanes(a);
    for (int l = 0; l < 4; ++l) {
      EXPECT_EQ(field::to_bytes(m[l]), field::to_bytes(field::mul(a[l], b[l]))) << i << " lane " << l;
      EXPECT_EQ(field::to_bytes(s[l]), field::to_bytes(field::square(a[l]))) << i << " lane " << l;
    }
  }
}

// The curve formulas feed the products sums of two values: limbs up to 2^27 + 2^24 in
// even places and 2^26 + 2^23 in odd ones. At the top of that range nothing may wrap.
TEST_F(FourLanes, ProductsOfTheWidestLimbsDoNotWrap) {
  using Raw = std::array<uint32_t, 10>;
  auto top = [](int i) { return (i & 1) != 0 ? (1u << 26) + (1u << 23) - 1 : (1u << 27) + (1u << 24) - 1; };
  auto value_of = [](const Raw& r) {
    field::Fe f;
    for (int k = 0; k < 5; ++k) f.v[k] = r[2 * k] + (static_cast<uint64_t>(r[2 * k + 1]) << 26);
    return f;  // limbs below 2^53: loose, as the five-limb product accepts
  };
  Raw widest, alternate, random_raw;
  for (int i = 0; i < 10; ++i) {
    widest[i] = top(i);
    alternate[i] = (i % 2 == 0) ? top(i) : 0;
  }
  std::vector<Raw> raws{widest, alternate};
  for (int n = 0; n < 30; ++n) {
    for (int i = 0; i < 10; ++i) random_raw[i] = randombytes_uniform(top(i) + 1);
    raws.push_back(random_raw);
  }
  for (size_t i = 0; i + 3 < raws.size(); ++i) {
    const std::array<Raw, 4> a{raws[i], raws[i + 1], raws[i + 2], raws[0]};
    const std::array<Raw, 4> b{raws[0], raws[i + 3], raws[i], raws[i + 1]};
    const auto m = detail::x4::mul_raw_limbs(a, b);
    for (int l = 0; l < 4; ++l)
      EXPECT_EQ(field::to_bytes(m[l]), field::to_bytes(field::mul(value_of(a[l]), value_of(b[l])))) << i << " lane " << l;
  }
}

// Scalars whose signed digits hit the ends of their range, and random ones.
std::vector<Scalar> edge_scalars() {
  std::vector<Scalar> v{Scalar::from_u64(0), Scalar::from_u64(1), Scalar::from_u64(2), Scalar::from_u64(8),
                        Scalar::from_u64(9), -Scalar::from_u64(1), -Scalar::from_u64(8)};
  std::array<uint8_t, 32> b;
  for (uint8_t fill : {0x88, 0x77, 0x99, 0xff}) {
    b.fill(fill);
    b[31] = 0x0f & fill;  // below 2^252, so the bytes are canonical
    if (auto s = Scalar::from_canonical(b)) v.push_back(*s);
  }
  for (int i = 0; i < 40; ++i) v.push_back(random_scalar());
  return v;
}

// Groups of four and the one-by-one rest, against the single multiplication.
TEST_F(FourLanes, ManyMultiplicationsEqualOneAtATime) {
  std::vector<Point> points{Point(), Point::base(), mul_base(Scalar::from_u64(2)), Point::base()};
  for (int i = 0; i < 7; ++i) points.push_back(mul_base(random_scalar()));
  const bool before = detail::x4::in_use();
  ASSERT_TRUE(detail::x4::use(true));
  for (const Scalar& k : edge_scalars()) {
    std::vector<Point> out(points.size());
    Point::mul_many(points, k, out);
    for (size_t i = 0; i < points.size(); ++i) {
      EXPECT_EQ(out[i].encode(), points[i].mul(k).encode()) << i;
      EXPECT_TRUE(out[i] == points[i].mul_vartime(k)) << i;
    }
  }
  detail::x4::use(before);
}

}  // namespace
}  // namespace quintaros::crypto
