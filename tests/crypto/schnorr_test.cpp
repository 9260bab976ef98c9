#include "crypto/schnorr.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <valgrind/memcheck.h>

#include "crypto/detail/lattice.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "inputs.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

using test_support::random_scalar;

// Parameter: B, H (both copies, so they are recognised by value, not by address) or an
// arbitrary generator without fixed tables.
class SchnorrTest : public ::testing::TestWithParam<int> {
 protected:
  SchnorrTest() {
    const Point other = Point::from_uniform_bytes(std::array<uint8_t, 64>{7});
    const Point gens[] = {generator_b(), generator_h(), other};
    g_ = gens[GetParam()];
    x_ = random_scalar();
    p_ = g_.mul(x_);
  }
  Point g_, p_;
  Scalar x_;
  const std::array<uint8_t, 32> msg_ = {1, 2, 3, 4, 5};
};

TEST_P(SchnorrTest, SignedMessagesVerify) {
  const auto sig = schnorr::sign(x_, g_, msg_);
  EXPECT_TRUE(schnorr::verify(p_, g_, msg_, sig));
  // Well formed; the values themselves are pinned by SchnorrFormat below.
  EXPECT_TRUE(Scalar::from_canonical(sig.s));
  EXPECT_TRUE(Point::decode(sig.r));
  const auto empty = schnorr::sign(x_, g_, {});
  EXPECT_TRUE(schnorr::verify(p_, g_, {}, empty));
  EXPECT_FALSE(schnorr::verify(p_, g_, msg_, empty));
}

TEST_P(SchnorrTest, AlteredInputsAreRefused) {
  const auto sig = schnorr::sign(x_, g_, msg_);
  auto other_msg = msg_;
  other_msg[31] ^= 1;
  EXPECT_FALSE(schnorr::verify(p_, g_, other_msg, sig));
  EXPECT_FALSE(schnorr::verify(g_.mul(random_scalar()), g_, msg_, sig));
  const Point wrong_g = g_ == generator_b() ? generator_h() : generator_b();
  EXPECT_FALSE(schnorr::verify(p_, wrong_g, msg_, sig));
  for (int field = 0; field < 2; ++field) {
    SCOPED_TRACE(field);
    auto bad = sig;
    (field == 0 ? bad.r : bad.s)[0] ^= 4;
    EXPECT_FALSE(schnorr::verify(p_, g_, msg_, bad));
  }
}

TEST_P(SchnorrTest, NonCanonicalFieldsAreRefused) {
  auto sig = schnorr::sign(x_, g_, msg_);
  // s + l is the same residue but not canonical.
  static constexpr std::array<uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  auto high = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned v = high.s[i] + kOrder[i] + carry;
    high.s[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(schnorr::verify(p_, g_, msg_, high));
  // r with bit 255 set, or not a group element at all.
  auto top = sig;
  top.r[31] |= 0x80;
  EXPECT_FALSE(schnorr::verify(p_, g_, msg_, top));
  auto ff = sig;
  ff.r.fill(0xff);
  EXPECT_FALSE(schnorr::verify(p_, g_, msg_, ff));
}

TEST_P(SchnorrTest, FailingRandomSourceMakesSigningDeterministic) {
  const auto a = schnorr::sign(x_, g_, msg_);
  const auto b = schnorr::sign(x_, g_, msg_);
  EXPECT_NE(a, b);  // fresh nonces
  SchnorrSig c, d;
  {
    ScopedRandomFailure fail;
    c = schnorr::sign(x_, g_, msg_);
    d = schnorr::sign(x_, g_, msg_);
  }
  EXPECT_EQ(c, d);
  EXPECT_TRUE(schnorr::verify(p_, g_, msg_, c));
  EXPECT_NE(a, c);
}

std::string generator_name(const ::testing::TestParamInfo<int>& p) {
  static const char* const kNames[] = {"B", "H", "Other"};
  return kNames[p.param];
}
INSTANTIATE_TEST_SUITE_P(Generators, SchnorrTest, ::testing::Values(0, 1, 2), generator_name);

// Fixed inputs with rnd = 0: the nonce and challenge are recomputed here from the
// tagged hash and compared with the signature, so tags and part strings are pinned.
TEST(SchnorrFormat, NonceAndChallengeDerivation) {
  ScopedRandomFailure fail;
  const Scalar x = Scalar::from_u64(12345);
  const std::array<uint8_t, 3> msg = {'a', 'b', 'c'};
  const auto sig = schnorr::sign(x, generator_b(), msg);
  const auto xb = x.to_bytes();
  const std::array<uint8_t, 32> rnd{};
  std::array<uint8_t, 64> wide;
  auto k0 = hash_multi("quintaros:schnorr:nonce", {xb, msg, rnd, types::as_bytes("k0")});
  auto k1 = hash_multi("quintaros:schnorr:nonce", {xb, msg, rnd, types::as_bytes("k1")});
  std::copy(k0.begin(), k0.end(), wide.begin());
  std::copy(k1.begin(), k1.end(), wide.begin() + 32);
  const Scalar k = Scalar::from_wide(wide);
  EXPECT_EQ(sig.r, generator_b().mul_vartime(k).encode());
  const auto p = generator_b().mul_vartime(x).encode();
  auto c0 = hash_multi("quintaros:schnorr:v2", {sig.r, p, msg, types::as_bytes("c0")});
  auto c1 = hash_multi("quintaros:schnorr:v2", {sig.r, p, msg, types::as_bytes("c1")});
  std::copy(c0.begin(), c0.end(), wide.begin());
  std::copy(c1.begin(), c1.end(), wide.begin() + 32);
  EXPECT_EQ(sig.s, (k + Scalar::from_wide(wide) * x).to_bytes());
}

// The half-size split behind verification: a = b*e (mod l) with a < 2^126, 0 < |b| < 2^127.
TEST(SchnorrLattice, HalfSizeQuotient) {
  auto below = [](const Scalar& x, int bits) {
    const auto b = x.to_bytes();
    for (int i = 0; i < 256; ++i)
      if (i >= bits && ((b[i / 8] >> (i % 8)) & 1)) return false;
    return true;
  };
  std::vector<Scalar> es = {Scalar::zero(), Scalar::one(), -Scalar::one(), Scalar::from_u64(~uint64_t{0})};
  Scalar p126 = Scalar::one();
  for (int i = 0; i < 126; ++i) p126 += p126;
  es.push_back(p126);
  es.push_back(p126 - Scalar::one());
  es.push_back(p126 + p126);
  es.push_back(p126 * p126);
  es.push_back(-p126);
  for (int i = 0; i < 2000; ++i) es.push_back(random_scalar());
  for (const auto& e : es) {
    const auto q = detail::half_size_quotient_vartime(e);
    const Scalar b = q.b_negative ? -q.b_abs : q.b_abs;
    ASSERT_EQ(b * e, q.a);
    ASSERT_TRUE(below(q.a, 126));
    ASSERT_TRUE(below(q.b_abs, 127));
    ASSERT_FALSE(q.b_abs.is_zero());
  }
}

// Many signatures, so both signs of the split and both fixed generators are exercised.
TEST(SchnorrLattice, ManySignaturesVerifyAndTamperedOnesFail) {
  for (int i = 0; i < 200; ++i) {
    const Point& g = i % 2 == 0 ? generator_b() : generator_h();
    const Scalar x = random_scalar();
    const Point p = g.mul(x);
    std::array<uint8_t, 32> msg;
    randombytes_buf(msg.data(), msg.size());
    auto sig = schnorr::sign(x, g, msg);
    ASSERT_TRUE(schnorr::verify(p, g, msg, sig));
    const Scalar s1 = *Scalar::from_canonical(sig.s) + Scalar::one();
    sig.s = s1.to_bytes();
    ASSERT_FALSE(schnorr::verify(p, g, msg, sig));
    ASSERT_FALSE(schnorr::verify(-p, g, msg, schnorr::sign(x, g, msg)));
  }
}

// Under valgrind the key is marked undefined: signing must not branch on it (see
// RistrettoTest.ConstantTimeMultiplications for how to run it).
TEST(SchnorrConstantTime, SigningDoesNotBranchOnTheKey) {
  for (const Point* g : {&generator_b(), &generator_h()}) {
    Scalar x = random_scalar();
    const Point p = g->mul_vartime(x);
    const std::array<uint8_t, 32> msg{9};
    VALGRIND_MAKE_MEM_UNDEFINED(&x, sizeof(x));
    auto sig = schnorr::sign(x, *g, msg);
    VALGRIND_MAKE_MEM_DEFINED(&x, sizeof(x));
    VALGRIND_MAKE_MEM_DEFINED(&sig, sizeof(sig));
    EXPECT_TRUE(schnorr::verify(p, *g, msg, sig));
  }
}

// Verification accepts the identity as key and nonce point; refusing them is the caller's task.
TEST(SchnorrFormat, IdentityKeyIsNotRefusedHere) {
  const auto sig = schnorr::sign(Scalar::zero(), generator_b(), {});
  EXPECT_TRUE(schnorr::verify(Point(), generator_b(), {}, sig));
}

}  // namespace
}  // namespace quintaros::crypto
