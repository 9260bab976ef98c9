/*
 * Checks Scalar arithmetic modulo l against libsodium as an independent implementation, and checks
 * the digit recodings by rebuilding each scalar from its digits. Operands travel as 32-byte
 * little-endian arrays: libsodium takes them directly, from() turns them into scalars, and results
 * are compared as bytes, so they must be canonical as well as congruent. Random operands are
 * joined by chosen ones at the edges of the reduction. The fixture initialises libsodium before
 * any test draws random bytes.
 */
#include "crypto/scalar.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <vector>

namespace quintaros::crypto {
namespace {

// l in little-endian bytes.
constexpr std::array<uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

class ScalarTest : public ::testing::Test {
 protected:
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  // libsodium draws from 1 to l - 1, never zero, so the results can be inverted without a check
  // for zero.
  static std::array<uint8_t, 32> random_canonical() {
    std::array<uint8_t, 32> b;
    crypto_core_ristretto255_scalar_random(b.data());
    return b;
  }
  // For canonical input only. A refusal is recorded as a test failure and zero is returned,
  // because a fatal assertion cannot be used in a function that returns a value.
  static Scalar from(const std::array<uint8_t, 32>& b) {
    auto s = Scalar::from_canonical(b);
    EXPECT_TRUE(s);
    return s.value_or(Scalar());
  }
};

TEST_F(ScalarTest, CanonicalDecoding) {
  auto l_minus_one = kOrder;
  // The low byte of l is 0xed, so neither this step to 0xec nor the one to 0xee below borrows or
  // carries.
  l_minus_one[0] -= 1;
  auto l_plus_one = kOrder;
  l_plus_one[0] += 1;
  std::array<uint8_t, 32> all_ones;
  all_ones.fill(0xff);
  std::array<uint8_t, 32> top_bit{};
  // A decoder that masked off the top bit would read this as zero and wrongly accept it.
  top_bit[31] = 0x80;
  struct Case {
    const char* name;
    std::array<uint8_t, 32> bytes;
    bool ok;
  };
  const Case cases[] = {{"zero", {}, true},         {"l-1", l_minus_one, true}, {"l", kOrder, false},
                        {"l+1", l_plus_one, false}, {"2^256-1", all_ones, false}, {"2^255", top_bit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Scalar::from_canonical(c.bytes);
    EXPECT_EQ(s.has_value(), c.ok);
    if (s) {
      EXPECT_EQ(s->to_bytes(), c.bytes);
    }
  }
}

TEST_F(ScalarTest, ArithmeticMatchesLibsodium) {
  for (int i = 0; i < 300; ++i) {
    std::array<uint8_t, 32> a = random_canonical(), b = random_canonical(), want;
    if (i == 0) a = {};
    // The largest operands, both -1 modulo l: the sum wraps to l - 2, the difference is 0 and the
    // product is 1.
    if (i == 1) {
      a = kOrder;
      a[0] -= 1;
      b = a;
    }
    const Scalar x = from(a), y = from(b);
    crypto_core_ristretto255_scalar_add(want.data(), a.data(), b.data());
    EXPECT_EQ((x + y).to_bytes(), want);
    crypto_core_ristretto255_scalar_sub(want.data(), a.data(), b.data());
    EXPECT_EQ((x - y).to_bytes(), want);
    crypto_core_ristretto255_scalar_mul(want.data(), a.data(), b.data());
    EXPECT_EQ((x * y).to_bytes(), want);
    crypto_core_ristretto255_scalar_negate(want.data(), a.data());
    EXPECT_EQ((-x).to_bytes(), want);
    // Zero has no inverse and libsodium reports an error for it, so that round skips the
    // comparison.
    if (i != 0) {
      ASSERT_EQ(crypto_core_ristretto255_scalar_invert(want.data(), a.data()), 0);
      EXPECT_EQ(x.invert().to_bytes(), want);
    }
    std::array<uint8_t, 64> wide;
    randombytes_buf(wide.data(), wide.size());
    // 2^512 - 1, the largest input the wide reduction can get.
    if (i == 2) wide.fill(0xff);
    crypto_core_ristretto255_scalar_reduce(want.data(), wide.data());
    EXPECT_EQ(Scalar::from_wide(wide).to_bytes(), want);
  }
}

// Products whose low 256 bits sit just above a multiple of 2^252, where the reduction
// of the low half overshoots and must add l back, and products that spill just past
// 2^256: powers of two and their neighbours, against libsodium.
TEST_F(ScalarTest, ProductsNearPowersOfTwo) {
  // Gives 2^k + offset modulo l. For k = 13 the bit is 1 << 5 in byte 1; for k = 0 and offset -1
  // the result is 0. The sum goes through libsodium so that the operands do not rest on the code
  // under test.
  auto bytes_of = [](int k, int offset) {
    std::array<uint8_t, 32> b{};
    b[k / 8] = static_cast<uint8_t>(1 << (k % 8));
    std::array<uint8_t, 32> off{};
    off[0] = static_cast<uint8_t>(std::abs(offset));
    std::array<uint8_t, 32> out;
    if (offset >= 0) crypto_core_ristretto255_scalar_add(out.data(), b.data(), off.data());
    else crypto_core_ristretto255_scalar_sub(out.data(), b.data(), off.data());
    return out;
  };
  for (int k = 0; k <= 252; ++k)
    for (int total = 252; total <= 257; ++total) {
      const int j = total - k;
      // 2^253 is above l and from() would refuse it, so both exponents stop at 252. With k = 0
      // only the total 252 remains; with k = 252, j runs from 0 to 5.
      if (j < 0 || j > 252) continue;
      for (int da : {-1, 0, 1})
        for (int db : {-1, 0, 1}) {
          SCOPED_TRACE(::testing::Message() << "2^" << k << "+" << da << " * 2^" << j << "+" << db);
          const auto a = bytes_of(k, da), b = bytes_of(j, db);
          std::array<uint8_t, 32> want;
          crypto_core_ristretto255_scalar_mul(want.data(), a.data(), b.data());
          ASSERT_EQ((from(a) * from(b)).to_bytes(), want);
        }
    }
}

// Products whose reduction lands on the edges of [0, l): exactly 1 and l - 1 (x·x⁻¹ and
// x·(-x⁻¹)); the largest operands, (l - 1)² and (2^252 - 1)²; and 2^126·2^126, whose
// low 252 bits are all zero. Each both ways round, against libsodium.
TEST_F(ScalarTest, ProductsAtTheEdgesOfTheReduction) {
  auto l_minus_one = kOrder;
  l_minus_one[0] -= 1;
  std::array<uint8_t, 32> low_ones;  // 2^252 - 1
  low_ones.fill(0xff);
  // 31 full bytes give 248 bits and 0x0f adds the other four.
  low_ones[31] = 0x0f;
  std::array<uint8_t, 32> two_126{};  // 2^126: its square is 2^252
  // 126 = 15·8 + 6, so bit 6 of byte 15.
  two_126[15] = 0x40;
  std::vector<std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>>> pairs = {
      {l_minus_one, l_minus_one}, {low_ones, low_ones}, {low_ones, l_minus_one}, {two_126, two_126}};
  for (int i = 0; i < 200; ++i) {
    const auto a = random_canonical();
    std::array<uint8_t, 32> inv, neg_inv;
    ASSERT_EQ(crypto_core_ristretto255_scalar_invert(inv.data(), a.data()), 0);
    crypto_core_ristretto255_scalar_negate(neg_inv.data(), inv.data());
    pairs.push_back({a, inv});
    pairs.push_back({a, neg_inv});
  }
  for (const auto& [a, b] : pairs) {
    std::array<uint8_t, 32> want;
    crypto_core_ristretto255_scalar_mul(want.data(), a.data(), b.data());
    ASSERT_EQ((from(a) * from(b)).to_bytes(), want);
    ASSERT_EQ((from(b) * from(a)).to_bytes(), want);
  }
}

TEST_F(ScalarTest, InvertAndBatchInvert) {
  // Zero inverts to zero here, where libsodium returns an error.
  EXPECT_TRUE(Scalar::zero().invert().is_zero());
  EXPECT_EQ(Scalar::one().invert(), Scalar::one());
  std::vector<Scalar> xs;
  for (int i = 0; i < 17; ++i) xs.push_back(from(random_canonical()));
  // batch_invert overwrites its input, so the originals stay in xs for the comparison.
  auto inv = xs;
  Scalar::batch_invert(inv);
  for (size_t i = 0; i < xs.size(); ++i) {
    EXPECT_EQ(xs[i] * inv[i], Scalar::one());
    EXPECT_EQ(inv[i], xs[i].invert());
  }
  // An empty batch has to be accepted, though it has no first element to start a running product
  // from.
  std::vector<Scalar> none;
  Scalar::batch_invert(none);
}

TEST_F(ScalarTest, EqualityZeroAndWipe) {
  Scalar a = Scalar::from_u64(7);
  EXPECT_EQ(a, Scalar::from_u64(3) + Scalar::from_u64(4));
  EXPECT_FALSE(a == Scalar::from_u64(8));
  EXPECT_FALSE(a.is_zero());
  EXPECT_TRUE((a - a).is_zero());
  a.wipe();
  EXPECT_TRUE(a.is_zero());
}

// Recodings checked by rebuilding the value from the digits, over all small values,
// the edges and random scalars.
std::vector<Scalar> recoding_inputs() {
  std::vector<Scalar> v;
  // Going past 512 lets carries leave even an 8-bit window, the widest one tested.
  for (uint64_t i = 0; i < 520; ++i) v.push_back(Scalar::from_u64(i));
  v.push_back(-Scalar::one());
  v.push_back(Scalar::from_u64(~uint64_t{0}));
  // Runs of ones across limb boundaries: every window carries into the next limb.
  for (int bits : {63, 64, 65, 127, 128, 129, 191, 192, 252}) {
    // The longest run, 252 ones, is 2^252 - 1 and still below l, so decoding succeeds for every
    // length.
    std::array<uint8_t, 32> b{};
    for (int i = 0; i < bits; ++i) b[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
    v.push_back(*Scalar::from_canonical(b));
  }
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 64> wide;
    randombytes_buf(wide.data(), wide.size());
    v.push_back(Scalar::from_wide(wide));
  }
  return v;
}

// Maps a digit to its value modulo l, so -3 becomes l - 3.
Scalar from_signed(int d) { return d >= 0 ? Scalar::from_u64(d) : -Scalar::from_u64(-d); }

TEST_F(ScalarTest, Radix16Recoding) {
  const Scalar sixteen = Scalar::from_u64(16);
  for (const auto& s : recoding_inputs()) {
    const auto d = s.to_radix16();
    Scalar acc;
    // Rebuilds from the top digit down, multiplying by 16 before each addition. The digits 2 and
    // -8 give 2·16 - 8 = 24. Both ends of the range, -8 and 8, are allowed.
    for (int i = 63; i >= 0; --i) {
      ASSERT_GE(d[i], -8);
      ASSERT_LE(d[i], 8);
      acc = acc * sixteen + from_signed(d[i]);
    }
    ASSERT_EQ(acc, s);
  }
}

TEST_F(ScalarTest, WnafRecoding) {
  const Scalar two = Scalar::from_u64(2);
  for (int w = 2; w <= 8; ++w) {
    SCOPED_TRACE(w);
    for (const auto& s : recoding_inputs()) {
      const auto naf = s.to_wnaf_vartime(w);
      Scalar acc;
      // Larger than any index by more than w, so the first nonzero digit passes the distance
      // check.
      int last = 10000;
      for (int i = 255; i >= 0; --i) {
        acc = acc * two + from_signed(naf[i]);
        if (naf[i] != 0) {
          ASSERT_NE(naf[i] % 2, 0);
          // Digits are odd and below 2^(w-1) in size, so a table of odd multiples up to that bound
          // is enough.
          ASSERT_LT(std::abs(naf[i]), 1 << (w - 1));
          // Nonzero digits lie at least w places apart. With w = 4, 15 is written as 16 - 1: a 1
          // at place 4, a -1 at place 0 and a distance of exactly 4.
          ASSERT_GE(last - i, w);
          last = i;
        }
      }
      ASSERT_EQ(acc, s);
    }
  }
}

}  // namespace
}  // namespace quintaros::crypto
