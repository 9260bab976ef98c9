/*
 * These tests check two forms of arithmetic modulo p = 2^255 - 19, five limbs in field and four
 * limbs in field64, against OpenSSL big numbers. Inputs start as 32 little-endian bytes, go
 * through both the tested code and the reference, and meet again as canonical bytes, since one
 * residue can have several limb forms. The wide fixture inherits the reference tools and edge
 * values, adds values of 2^255 and above, and skips its tests where the processor lacks the
 * instructions. Other tests cover constants, square roots, conversions, the choice of path and
 * limb bounds.
 */
#include "crypto/field25519.h"

#include "crypto/field25519_wide.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include <memory>
#include <vector>

namespace quintaros::crypto::field {
namespace {

// OpenSSL big numbers as the independent reference for arithmetic mod p.
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// BN_new starts at zero, which the fixture relies on when it builds p from a single set bit.
BnPtr bn() { return BnPtr(BN_new(), &BN_free); }

class FieldTest : public ::testing::Test {
 protected:
  FieldTest() : p_(bn()), ctx_(BN_CTX_new(), &BN_CTX_free) {
    BN_set_bit(p_.get(), 255);
    BN_sub_word(p_.get(), 19);
  }
  // BN_bin2bn reads the most significant byte first, hence the reversal. to_bytes has already
  // reduced the value, so the result lies in 0 to p - 1; raw_bn below keeps the unreduced number
  // instead.
  BnPtr to_bn(const Fe& a) {
    auto b = to_bytes(a);
    std::reverse(b.begin(), b.end());
    BnPtr r = bn();
    BN_bin2bn(b.data(), 32, r.get());
    return r;
  }
  std::array<uint8_t, 32> bn_bytes(const BIGNUM* x) {
    std::array<uint8_t, 32> out{};
    // Padding to 32 bytes lets small results compare equal to a full-length encoding.
    BN_bn2lebinpad(x, out.data(), 32);
    return out;
  }
  // Random values, plus the edges where carries and the final reduction matter.
  std::vector<std::array<uint8_t, 32>> inputs() {
    // Keep the six edge values first and in this order: the four-limb arithmetic test picks them
    // by index 0 to 5. Bytes are little-endian, so b[0] sets the lowest part: p ends in 0xed, and
    // 0xff there is 18 more.
    std::vector<std::array<uint8_t, 32>> v;
    std::array<uint8_t, 32> b{};
    v.push_back(b);  // 0
    b[0] = 1;
    v.push_back(b);  // 1
    b.fill(0xff);
    b[31] = 0x7f;
    v.push_back(b);  // 2^255 - 1 (non-canonical: p + 18)
    b[0] = 0xec;
    v.push_back(b);  // p - 1
    b[0] = 0xed;
    v.push_back(b);  // p
    b[0] = 0xee;
    v.push_back(b);  // p + 1
    for (int i = 0; i < 200; ++i) {
      randombytes_buf(b.data(), b.size());
      b[31] &= 0x7f;
      v.push_back(b);
    }
    return v;
  }
  BnPtr p_;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx_;
};

TEST_F(FieldTest, ArithmeticMatchesBigNumbers) {
  const auto in = inputs();
  for (size_t i = 0; i < in.size(); ++i) {
    SCOPED_TRACE(i);
    // There are 206 inputs and 7 shares no factor with 206, so each one also serves once as the
    // second operand. For i = 0 the partner is index 3, which is p - 1.
    const Fe a = from_bytes(in[i]), b = from_bytes(in[(i * 7 + 3) % in.size()]);
    BnPtr x = to_bn(a), y = to_bn(b), r = bn();
    BN_mod_mul(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(mul(a, b)), bn_bytes(r.get()));
    BN_mod_sqr(r.get(), x.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(square(a)), bn_bytes(r.get()));
    BN_mod_add(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(add(a, b)), bn_bytes(r.get()));
    BN_mod_sub(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(sub(a, b)), bn_bytes(r.get()));
    // The reference subtracts modulo p, so the negative of 0 is 0 and not p.
    BN_mod_sub(r.get(), p_.get(), x.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(neg(a)), bn_bytes(r.get()));
    if (!BN_is_zero(x.get())) {
      BN_mod_inverse(r.get(), x.get(), p_.get(), ctx_.get());
      EXPECT_EQ(to_bytes(invert(a)), bn_bytes(r.get()));
    } else {
      // Zero has no inverse and BN_mod_inverse would fail on it; the field code returns zero
      // instead.
      EXPECT_EQ(is_zero(invert(a)), 1u);
    }
    // Loose inputs: the sum of two tight values feeds mul directly.
    BN_mod_add(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
    // r holds x + y from the line before, so this is (x + y)·x, the product tested next.
    BN_mod_mul(r.get(), r.get(), x.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(mul(add(a, b), a)), bn_bytes(r.get()));
  }
}

TEST_F(FieldTest, EncodingIsCanonical) {
  std::array<uint8_t, 32> p_bytes{};
  p_bytes.fill(0xff);
  p_bytes[0] = 0xed;
  p_bytes[31] = 0x7f;
  // p itself must encode as zero, although its bytes are a readable input.
  EXPECT_EQ(to_bytes(from_bytes(p_bytes)), (std::array<uint8_t, 32>{}));
  EXPECT_EQ(is_zero(from_bytes(p_bytes)), 1u);
  // Bit 255 is ignored.
  std::array<uint8_t, 32> one{};
  one[0] = 1;
  auto one_top = one;
  // 0x80 in the last byte sets only bit 255, so the value read must still be 1.
  one_top[31] = 0x80;
  EXPECT_EQ(to_bytes(from_bytes(one_top)), one);
  for (const auto& b : inputs()) {
    const auto canon = to_bytes(from_bytes(b));
    // Encoding a value that is already canonical must change nothing, and the top bit of an
    // encoding stays clear because p is below 2^255.
    EXPECT_EQ(to_bytes(from_bytes(canon)), canon);
    EXPECT_LT(canon[31], 0x80);
  }
}

// The curve constants, checked against their defining equations.
TEST_F(FieldTest, ConstantsSatisfyTheirDefinitions) {
  const Fe minus_one = neg(kOne);
  EXPECT_EQ(equal(square(kSqrtM1), minus_one), 1u);
  // The byte strings are 121666 and 121665, so this checks d = -121665/121666 multiplied out, with
  // no inversion needed.
  EXPECT_EQ(equal(mul(kD, from_bytes(std::array<uint8_t, 32>{0x42, 0xdb, 0x01})), neg(from_bytes(std::array<uint8_t, 32>{0x41, 0xdb, 0x01}))), 1u);
  EXPECT_EQ(equal(add(kD, kD), kD2), 1u);
  // With a = -1, a·d - 1 is -d - 1 and a - d is -1 - d. Squaring fixes the two root constants only
  // up to their sign.
  EXPECT_EQ(equal(square(kSqrtAdMinusOne), sub(neg(kD), kOne)), 1u);
  EXPECT_EQ(equal(mul(square(kInvSqrtAMinusD), sub(minus_one, kD)), kOne), 1u);
  EXPECT_EQ(equal(kOneMinusDSq, sub(kOne, square(kD))), 1u);
  EXPECT_EQ(equal(kDMinusOneSq, square(sub(kD, kOne))), 1u);
}

TEST_F(FieldTest, SqrtRatio) {
  const Fe two = add(kOne, kOne);
  struct Case {
    const char* name;
    Fe u, v;
    uint64_t was_square;
  };
  // 2 is not a square mod p; 4 is; u = 0 counts as square, v = 0 with u != 0 does not.
  const Case cases[] = {
      {"0/0", kZero, kZero, 1}, {"0/1", kZero, kOne, 1},      {"1/0", kOne, kZero, 0},
      {"2/1", two, kOne, 0},    {"4/1", square(two), kOne, 1}, {"1/4", kOne, square(two), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sqrt_ratio_m1(c.u, c.v);
    EXPECT_EQ(r.was_square, c.was_square);
    // Of the two roots r and -r, the non-negative one is returned, also when u/v is not a square.
    EXPECT_EQ(is_negative(r.root), 0u);
    if (c.was_square) {
      EXPECT_EQ(equal(mul(c.v, square(r.root)), c.u), 1u);
    } else if (is_zero(c.v) == 0) {
      // For a non-square the root is that of sqrt(-1)·u/v: with 2/1, r² equals sqrt(-1)·2. When v
      // = 0 and u is not, v·r² is always 0, so only the flag and the sign can be checked.
      EXPECT_EQ(equal(mul(c.v, square(r.root)), mul(kSqrtM1, c.u)), 1u);
    }
  }
  for (int i = 0; i < 50; ++i) {
    std::array<uint8_t, 32> b;
    randombytes_buf(b.data(), b.size());
    const Fe x = from_bytes(b);
    const auto r = sqrt_ratio_m1(square(x), kOne);
    EXPECT_EQ(r.was_square, 1u);
    // Both x and -x square to the same value, so the expected root is the non-negative one of the
    // pair.
    EXPECT_EQ(equal(r.root, abs(x)), 1u);
  }
}

TEST_F(FieldTest, BatchInvertSkipsZeros) {
  std::vector<Fe> xs;
  for (int i = 0; i < 10; ++i) {
    std::array<uint8_t, 32> b;
    randombytes_buf(b.data(), b.size());
    b[31] &= 0x7f;
    // Batch inversion multiplies its inputs into a shared product, which a single zero would wipe
    // out. One sits in the middle to show that the values on both sides keep their inverses and
    // that it stays zero itself.
    xs.push_back(i == 4 ? kZero : from_bytes(b));
  }
  // batch_invert overwrites its argument, so xs is kept for comparison.
  auto inv = xs;
  batch_invert(inv);
  for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(equal(inv[i], invert(xs[i])), 1u) << i;
}

TEST_F(FieldTest, SelectAndConditionalNegate) {
  const Fe two = add(kOne, kOne);
  EXPECT_EQ(equal(select(kOne, two, 0), kOne), 1u);
  EXPECT_EQ(equal(select(kOne, two, 1), two), 1u);
  EXPECT_EQ(equal(cneg(two, 0), two), 1u);
  EXPECT_EQ(equal(cneg(two, 1), neg(two)), 1u);
  // Negative means that the canonical value is odd: 1 is odd, while -1 is p - 1, which is even.
  EXPECT_EQ(is_negative(kOne), 1u);
  EXPECT_EQ(is_negative(neg(kOne)), 0u);
}

// The four-limb arithmetic takes any 256-bit value, so its inputs include values
// from p up to 2^256 - 1 that the five-limb reader cannot produce.
class WideFieldTest : public FieldTest {
 protected:
  void SetUp() override {
    if (!wide_supported()) GTEST_SKIP() << "processor lacks BMI2/ADX";
  }
  // Fills the limbs without reducing or dropping bit 255, which from_bytes ignores. Each limb is
  // built from its highest byte down, so b[8 * i] ends in the lowest eight bits.
  static field64::Fe load(const std::array<uint8_t, 32>& b) {
    field64::Fe r;
    for (int i = 0; i < 4; ++i) {
      r.v[i] = 0;
      for (int j = 7; j >= 0; --j) r.v[i] = (r.v[i] << 8) | b[8 * i + j];
    }
    return r;
  }
  BnPtr raw_bn(const std::array<uint8_t, 32>& le) {
    auto b = le;
    std::reverse(b.begin(), b.end());
    BnPtr r = bn();
    BN_bin2bn(b.data(), 32, r.get());
    return r;
  }
  std::vector<std::array<uint8_t, 32>> wide_inputs() {
    // New values go after the inherited ones, so the edges keep indices 0 to 5.
    auto v = inputs();
    std::array<uint8_t, 32> b;
    b.fill(0xff);
    v.push_back(b);  // 2^256 - 1
    b[0] = 0xda;
    v.push_back(b);  // 2^256 - 38 = 2p
    b[0] = 0xd9;
    v.push_back(b);  // 2p - 1
    b.fill(0);
    b[31] = 0x80;
    v.push_back(b);  // 2^255
    for (int i = 0; i < 100; ++i) {
      randombytes_buf(b.data(), b.size());
      b[31] |= 0x80;  // at least 2^255
      v.push_back(b);
    }
    return v;
  }
};

TEST_F(WideFieldTest, ArithmeticMatchesBigNumbers) {
  using namespace field64;
  const auto in = wide_inputs();
  for (size_t i = 0; i < in.size(); ++i) {
    // Each input meets the six edges, one partner spread over the table, and two random values of
    // at least 2^255 from its end.
    for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, (i * 7 + 3) % in.size(),
                     in.size() - 1, in.size() - 4}) {
      SCOPED_TRACE(testing::Message() << i << " " << k);
      const field64::Fe a = load(in[i]), b = load(in[k]);
      BnPtr x = raw_bn(in[i]), y = raw_bn(in[k]), r = bn();
      BN_mod_mul(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
      EXPECT_EQ(to_bytes(mul(a, b)), bn_bytes(r.get()));
      BN_mod_sqr(r.get(), x.get(), p_.get(), ctx_.get());
      EXPECT_EQ(to_bytes(square(a)), bn_bytes(r.get()));
      BN_mod_add(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
      EXPECT_EQ(to_bytes(add(a, b)), bn_bytes(r.get()));
      BN_mod_sub(r.get(), x.get(), y.get(), p_.get(), ctx_.get());
      EXPECT_EQ(to_bytes(sub(a, b)), bn_bytes(r.get()));
    }
    const field64::Fe a = load(in[i]);
    BnPtr x = raw_bn(in[i]), r = bn();
    // The number may be p or more, so it is reduced first; to_bytes and both conversions must give
    // this same residue.
    BN_nnmod(r.get(), x.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(a), bn_bytes(r.get())) << i;
    EXPECT_EQ(field::to_bytes(to_fe51(a)), bn_bytes(r.get())) << i;
    EXPECT_EQ(to_bytes(from_fe51(to_fe51(a))), bn_bytes(r.get())) << i;
    BN_mod_sub(r.get(), p_.get(), x.get(), p_.get(), ctx_.get());
    EXPECT_EQ(to_bytes(neg(a)), bn_bytes(r.get())) << i;
    // r was overwritten by the negation, so the residue is computed again. The zero test needs the
    // residue and not x, because p and 2p are nonzero numbers that stand for zero.
    BN_nnmod(r.get(), x.get(), p_.get(), ctx_.get());
    if (!BN_is_zero(r.get())) {
      BN_mod_inverse(r.get(), x.get(), p_.get(), ctx_.get());
      EXPECT_EQ(to_bytes(invert(a)), bn_bytes(r.get())) << i;
    } else {
      EXPECT_EQ(to_bytes(invert(a)), (std::array<uint8_t, 32>{})) << i;
    }
  }
}

// The register-resident squaring chain against repeated squaring by big numbers, on
// every input the four-limb form can hold.
TEST_F(WideFieldTest, RepeatedSquaringMatchesBigNumbers) {
  for (const auto& b : wide_inputs()) {
    BnPtr x = raw_bn(b);
    BN_nnmod(x.get(), x.get(), p_.get(), ctx_.get());
    // x and done carry over between exponents, so the list must ascend: going from 5 to 10 adds
    // five squarings. square_n starts from the input each time.
    int done = 0;
    for (const int k : {1, 2, 3, 5, 10, 50}) {
      for (; done < k; ++done) BN_mod_sqr(x.get(), x.get(), p_.get(), ctx_.get());
      EXPECT_EQ(field64::to_bytes(field64::square_n(load(b), k)), bn_bytes(x.get())) << k;
    }
  }
}

// Sums and differences whose first fold carries or borrows once more: the pairs of
// the table above rarely meet, so they are listed here.
TEST_F(WideFieldTest, AddAndSubFoldASecondCarry) {
  // Gives 2^256 - 256 + low, so 0xff means 2^256 - 1 and 0xda means 2p.
  auto near_top = [](uint8_t low) {
    std::array<uint8_t, 32> b;
    b.fill(0xff);
    b[0] = low;
    return b;
  };
  auto small = [](uint8_t low) {
    std::array<uint8_t, 32> b{};
    b[0] = low;
    return b;
  };
  // 2^256 counts as 38 modulo p. Adding 2^256 - 1 to itself leaves 2^256 - 2 and a carry; adding
  // 38 carries again, and 36 + 38 gives 74. Taking 2^256 - 1 from 0 leaves 1 and a borrow, and
  // subtracting 38 borrows again. From 37 it leaves exactly 38, so the second borrow just fails to
  // occur.
  const std::array<std::array<uint8_t, 32>, 2> pairs[] = {
      {near_top(0xff), near_top(0xff)}, {near_top(0xda), near_top(0xff)}, {near_top(0xda), near_top(0xda)},
      {small(0), near_top(0xff)},       {small(37), near_top(0xff)},      {small(0), near_top(0xda)},
      {small(1), small(2)},             {near_top(0xff), small(0)}};
  for (const auto& [x, y] : pairs) {
    // Subtraction depends on the order, so each pair runs both ways.
    for (const bool swap : {false, true}) {
      const auto& l = swap ? y : x;
      const auto& r = swap ? x : y;
      SCOPED_TRACE(testing::Message() << int{l[0]} << "/" << int{l[31]} << " " << int{r[0]} << "/" << int{r[31]});
      BnPtr bl = raw_bn(l), br = raw_bn(r), out = bn();
      BN_mod_add(out.get(), bl.get(), br.get(), p_.get(), ctx_.get());
      EXPECT_EQ(field64::to_bytes(field64::add(load(l), load(r))), bn_bytes(out.get()));
      BN_mod_sub(out.get(), bl.get(), br.get(), p_.get(), ctx_.get());
      EXPECT_EQ(field64::to_bytes(field64::sub(load(l), load(r))), bn_bytes(out.get()));
    }
  }
}

TEST_F(WideFieldTest, ReadsAndConvertsLikeTheFiveLimbForm) {
  for (const auto& b : wide_inputs()) {
    const field::Fe a = field::from_bytes(b);
    // Both readers must ignore bit 255, which many of these inputs have set.
    EXPECT_EQ(field64::to_bytes(field64::from_bytes(b)), field::to_bytes(a));
    EXPECT_EQ(field64::to_bytes(field64::from_fe51(a)), field::to_bytes(a));
    // Loose five-limb values (a sum of sums) convert to the same residue.
    const field::Fe loose = field::add(field::add(a, a), field::add(a, a));
    EXPECT_EQ(field64::to_bytes(field64::from_fe51(loose)), field::to_bytes(loose));
  }
  EXPECT_EQ(field::to_bytes(field64::to_fe51(field64::kD2)), field::to_bytes(field::kD2));
}

TEST(FieldPathTest, ForcingSelectsThePath) {
  // The path is a setting shared by the whole process, so it is saved here and restored at the end
  // for the tests that follow.
  const bool before = wide_available();
  const bool hardware = force_path(Path::kWide);
  // Asking for the wide path may fail; the result says whether it was taken, and wide_available
  // must agree. The portable path must be accepted on any processor.
  EXPECT_EQ(wide_available(), hardware);
  EXPECT_TRUE(force_path(Path::kPortable));
  EXPECT_FALSE(wide_available());
  force_path(before ? Path::kWide : Path::kPortable);
  EXPECT_EQ(wide_available(), before);
}

#ifndef NDEBUG
TEST(FieldDeathTest, LimbBoundsAreCheckedInDebugBuilds) {
  Fe big = kOne;
  big.v[2] = uint64_t{1} << 55;
  // The death test runs the call in a child process and looks for this text in its error output,
  // so the abort does not end the test run.
  EXPECT_DEATH(mul(big, kOne), "limb out of bounds");
}
#endif

}  // namespace
}  // namespace quintaros::crypto::field
