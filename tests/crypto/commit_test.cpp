/*
 * These tests compare commitments v·B + r·H with the same sums computed by libsodium's
 * ristretto255 functions. The sodium helpers work on encodings only and build up from H through
 * multiplication and addition to a whole commitment. They depend on the library being initialised,
 * which the fixture does once before its tests. The remaining tests cover adding commitments,
 * refusing bytes that are no point, and the text forms and byte order.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "crypto/commit.h"
#include "crypto/generators.h"
#include "crypto/sha3.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

using Encoding = std::array<uint8_t, 32>;

// Gives the same scalar on each run for a given seed. Byte values wrap at 256: seed 1 starts 132,
// 149, 166. from_wide then reduces the 64 bytes to a scalar.
Scalar scalar_of(uint64_t seed) {
  std::array<uint8_t, 64> wide{};
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(seed * 131 + i * 17 + 1);
  return Scalar::from_wide(wide);
}

// libsodium's view of the generators and of v·B + r·H; zero stays the zero encoding.
Encoding sodium_h() {
  const Encoding b = Point::base().encode();
  // SHA3-512 yields exactly the 64 bytes that the element derivation takes.
  const auto digest = sha3_512(b);
  Encoding h;
  crypto_core_ristretto255_from_hash(h.data(), digest.data());
  return h;
}

// A null p selects the base point B; otherwise p is the encoding of the point to multiply.
Encoding sodium_mul(const Encoding& k, const Encoding* p) {
  Encoding out{};
  // The identity comes back as 32 zero bytes with the result -1.
  const int rc = p == nullptr ? crypto_scalarmult_ristretto255_base(out.data(), k.data())
                              : crypto_scalarmult_ristretto255(out.data(), k.data(), p->data());
  // A zero scalar is therefore accepted here, and its all-zero result can go straight into
  // sodium_add as the identity.
  if (rc != 0) {
    EXPECT_EQ(out, Encoding{});
  }
  return out;
}

Encoding sodium_add(const Encoding& a, const Encoding& b) {
  Encoding out;
  EXPECT_EQ(crypto_core_ristretto255_add(out.data(), a.data(), b.data()), 0);
  return out;
}

Encoding sodium_commit(uint64_t v, const Scalar& r) {
  const Encoding h = sodium_h();
  return sodium_add(sodium_mul(Scalar::from_u64(v).to_bytes(), nullptr), sodium_mul(r.to_bytes(), &h));
}

class CommitTest : public ::testing::Test {
 protected:
  // sodium_init returns 0 the first time and 1 when already initialised; only a negative result is
  // a failure.
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(CommitTest, BlindingGeneratorIsElementDerivationOfSha3OfB) {
  // B is pinned to a literal first, because sodium_h starts from Point::base() and a changed B
  // would move both sides of the next check together.
  EXPECT_EQ(types::to_hex(Point::base().encode()), "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");
  EXPECT_EQ(generator_h().encode(), sodium_h());
}

TEST_F(CommitTest, CreateMatchesLibsodium) {
  struct Case {
    const char* name;
    uint64_t amount;
    Scalar blinding;
  };
  // The largest amount shows that all 64 bits count as unsigned, and minus one is the largest
  // scalar, the group order less one.
  const std::vector<Case> cases = {
      {"zero blinding", 5, Scalar::zero()},
      {"zero amount", 0, scalar_of(1)},
      {"one and one", 1, Scalar::one()},
      {"max amount", UINT64_MAX, scalar_of(2)},
      {"minus one blinding", 1'000'000, -Scalar::one()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Commitment::create(c.amount, c.blinding).bytes, sodium_commit(c.amount, c.blinding));
  }
  // Amount 0 with blinding 0 is the identity, whose encoding is 32 zero bytes.
  EXPECT_EQ(Commitment::create(0, Scalar::zero()).bytes, Encoding{});
}

TEST_F(CommitTest, PublicValueIsAmountTimesBase) {
  for (uint64_t v : {uint64_t{0}, uint64_t{1}, uint64_t{100'000'000}, UINT64_MAX}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(commit_public_value(v).encode(), sodium_mul(Scalar::from_u64(v).to_bytes(), nullptr));
    EXPECT_EQ(commit_public_value(v).encode(), Commitment::create(v, Scalar::zero()).bytes);
  }
}

TEST_F(CommitTest, SumIsHomomorphic) {
  // Σ (v_i·B + r_i·H) = (Σ v_i)·B + (Σ r_i)·H, and agrees with libsodium's additions.
  std::vector<Commitment> list;
  // The amounts are 7, 1007, 2007, 3007 and 4007, so the total is 10035, far from overflowing 64
  // bits.
  uint64_t total_v = 0;
  Scalar total_r;
  Encoding sodium_total{};
  for (uint64_t i = 0; i < 5; ++i) {
    const uint64_t v = 1000 * i + 7;
    const Scalar r = scalar_of(10 + i);
    list.push_back(Commitment::create(v, r));
    total_v += v;
    total_r += r;
    sodium_total = i == 0 ? list.back().bytes : sodium_add(sodium_total, list.back().bytes);
  }
  auto sum = Commitment::sum(list);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->encode(), Commitment::create(total_v, total_r).bytes);
  EXPECT_EQ(sum->encode(), sodium_total);
  // A commitment and its negation cancel.
  Commitment neg{(-*Point::decode(list[0].bytes)).encode()};
  auto zero = Commitment::sum(std::vector<Commitment>{list[0], neg});
  // An identity sum is a valid result and must be told apart from a refusal, which has no value.
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->is_identity());
}

TEST_F(CommitTest, SumRefusesUndecodableEntries) {
  // An empty list has a sum, the identity; it is not refused.
  EXPECT_TRUE(Commitment::sum({})->is_identity());
  Commitment ff;
  ff.bytes.fill(0xff);
  Commitment non_canonical;  // the field element p = 2^255 - 19, not reduced
  non_canonical.bytes.fill(0xff);
  non_canonical.bytes[0] = 0xed;
  non_canonical.bytes[31] = 0x7f;
  Commitment negative;  // 1 is odd, so "negative": refused by the encoding rules
  negative.bytes[0] = 1;
  const Commitment good = Commitment::create(3, scalar_of(3));
  for (const auto& bad : {ff, non_canonical, negative}) {
    SCOPED_TRACE(bad.to_hex());
    EXPECT_FALSE(Commitment::sum(std::vector<Commitment>{bad}).has_value());
    // With valid neighbours on both sides, a bad entry must fail the whole sum, not be skipped.
    EXPECT_FALSE(Commitment::sum(std::vector<Commitment>{good, bad, good}).has_value());
  }
}

TEST_F(CommitTest, TextFormsAndOrder) {
  Commitment c;
  // The bytes run 0, 8, 16 up to 248, so the hex form must keep leading zeros while the debug form
  // prints decimals.
  for (size_t i = 0; i < 32; ++i) c.bytes[i] = static_cast<uint8_t>(i * 8);
  EXPECT_EQ(c.to_hex(), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
  EXPECT_EQ(c.debug_string().substr(0, 22), "Commitment([0, 8, 16, ");
  Commitment d = c;
  // The last byte falls from 248 to 0 while the first rises from 0 to 1. Comparing from the last
  // byte, as for a little-endian number, would put d first.
  d.bytes[31] = 0;
  d.bytes[0] = 1;
  EXPECT_LT(c, d);  // ordered by bytes, first byte first
}

}  // namespace
}  // namespace quintaros::crypto
