/*
 * Checks range proofs in two ways: a fixed proof from bulletproofs.json goes through
 * detail::verify_with_transcript on a transcript started from its label, and fresh proofs from
 * prove go through verify under a context. Refusal tests start from a proof that verifies and
 * change one thing, such as a byte, a field, the length, the commitment or the context. The
 * layout() table gives the field offsets for edits to the fixed proof. The last tests compare the
 * prover's own multiplication, detail::msm, with msm_vartime.
 */
#include <gtest/gtest.h>

#include <thread>

#include "crypto/detail/rangeproof_internal.h"
#include "crypto/detail/rangeproof_msm.h"
#include "crypto/msm.h"
#include "crypto/generators.h"
#include "crypto/random.h"
#include "crypto/rangeproof.h"
#include "crypto/rangeproof_generators.h"
#include "support/vectors.h"
#include "types/bytes.h"

namespace quintaros::crypto::rangeproof {
namespace {

const types::Bytes kMainnet(types::as_bytes("quintaros:mainnet:v8").begin(), types::as_bytes("quintaros:mainnet:v8").end());
const types::Bytes kTestnet(types::as_bytes("quintaros:testnet:v8").begin(), types::as_bytes("quintaros:testnet:v8").end());
const types::Bytes kDevnet(types::as_bytes("quintaros:devnet:v8").begin(), types::as_bytes("quintaros:devnet:v8").end());

// Repeatable scalar for blindings and test points. Only the low byte of the seed counts, because
// each byte is cut to 8 bits: seed 1 starts with 154, 183, and seed 257 gives the same scalar. Two
// seeds below 256 fill different bytes, since 151 is odd.
Scalar scalar_of(uint64_t seed) {
  std::array<uint8_t, 64> wide{};
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(seed * 151 + i * 29 + 3);
  return Scalar::from_wide(wide);
}

// The string must be valid hex, because the optional result is dereferenced without a check.
types::Bytes hex(const nlohmann::json& j) { return *types::from_hex(j.get<std::string>()); }

// Adds the group order l to a 32-byte little-endian scalar: same value mod l, but
// not canonical. Every canonical scalar is below 2^253, so this cannot overflow.
void add_group_order(uint8_t* p) {
  static const types::Bytes l = *types::from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0x20 + 0xed =
    // 0x10d stores 0x0d and carries 1.
    unsigned s = p[i] + l[i] + carry;
    p[i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
}

// The 672-byte layout by field, for sampling every region.
struct Field {
  std::string name;
  size_t offset;
};
// Points fill bytes 0 to 127, three scalars 128 to 223, six L/R pairs 224 to 607, and the scalars
// a and b the last 64 bytes. The refusal tests tell points from scalars by these offsets alone, so
// a change of layout has to reach their conditions too.
std::vector<Field> layout() {
  std::vector<Field> f = {{"A", 0},     {"S", 32},           {"T_1", 64},          {"T_2", 96},
                          {"t_x", 128}, {"t_x_blinding", 160}, {"e_blinding", 192}};
  // One pair for each halving of a 64-element vector down to a single element: 2^6 = 64. The last
  // pair sits at 544 and 576, so the pairs end at 608, where a begins.
  for (size_t j = 0; j < 6; ++j) {
    f.push_back({"L_" + std::to_string(j), 224 + 64 * j});
    f.push_back({"R_" + std::to_string(j), 256 + 64 * j});
  }
  f.push_back({"a", 608});
  f.push_back({"b", 640});
  return f;
}

class ExternalProof : public ::testing::Test {
 protected:
  // The members below read v in their initialisers, so it has to stay declared first.
  nlohmann::json v = testing::load_vectors("bulletproofs.json");
  types::Bytes proof = hex(v["proof"]);
  Commitment commitment{[&] {
    Commitment c;
    const types::Bytes b = hex(v["commitment"]);
    std::copy(b.begin(), b.end(), c.bytes.begin());
    return c;
  }()};

  // Each call starts a new transcript from the label, so the challenges cannot depend on an
  // earlier check.
  bool check(types::ByteSpan p, std::string_view label) const {
    Transcript t(label);
    return detail::verify_with_transcript(t, p, commitment);
  }
  bool check(types::ByteSpan p) const { return check(p, v["transcript_label"].get<std::string>()); }
};

// The fixed proof can verify only on the generators it was made with, so a mismatch here explains
// failures in the other tests of this fixture. Of the two vectors, the first two entries are
// compared.
TEST_F(ExternalProof, GeneratorsMatchThePublishedOnes) {
  const auto& g = v["generators"];
  const BulletproofGens& gens = bp_gens();
  EXPECT_EQ(types::to_hex(generator_b().encode()), g["B"]);
  EXPECT_EQ(types::to_hex(generator_h().encode()), g["H"]);
  EXPECT_EQ(types::to_hex(gens.g[0].encode()), g["G_0"]);
  EXPECT_EQ(types::to_hex(gens.g[1].encode()), g["G_1"]);
  EXPECT_EQ(types::to_hex(gens.h[0].encode()), g["H_0"]);
  EXPECT_EQ(types::to_hex(gens.h[1].encode()), g["H_1"]);
}

TEST_F(ExternalProof, VerifiesUnderItsTranscriptOnly) {
  ASSERT_EQ(proof.size(), kProofSize);
  EXPECT_TRUE(check(proof));
  EXPECT_FALSE(check(proof, "Deserialize-And-Verify Tesu"));
  EXPECT_FALSE(check(proof, ""));
  // The public entry adds the "ctx" message, so the proof is foreign to it.
  EXPECT_FALSE(verify(proof, commitment, {}));
  // A well-formed commitment to another value, so it is the proof equation that has to fail and
  // not the decoding.
  Commitment other = Commitment::create(0, Scalar::one());
  Transcript t(v["transcript_label"].get<std::string>());
  EXPECT_FALSE(detail::verify_with_transcript(t, proof, other));
}

TEST_F(ExternalProof, AnyChangedByteIsRefused) {
  // Every byte with its low bit flipped; and the top bit of each field's first, middle
  // and last byte, which in scalars makes the value non-canonical instead.
  for (const Field& f : layout()) {
    for (size_t at = 0; at < 32; ++at) {
      for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
        // Leaves 32 + 3 = 35 altered proofs per field, 735 over the 21 fields.
        if (flip == 0x80 && at != 0 && at != 13 && at != 31) continue;
        SCOPED_TRACE(fmt::format("{} byte {} ^ {:#x}", f.name, at, flip));
        types::Bytes bad = proof;
        bad[f.offset + at] ^= flip;
        EXPECT_FALSE(check(bad));
      }
    }
  }
}

TEST_F(ExternalProof, NonCanonicalScalarsAreRefused) {
  // x + l reduces to x, so only the canonical-form rule can refuse these.
  for (const Field& f : layout()) {
    // Keeps the five scalars, at 128, 160, 192, 608 and 640.
    if (f.offset < 128 || (f.offset >= 224 && f.offset < 608)) continue;
    SCOPED_TRACE(f.name);
    types::Bytes bad = proof;
    add_group_order(bad.data() + f.offset);
    EXPECT_FALSE(check(bad));
  }
}

TEST_F(ExternalProof, IdentityPointsAreRefused) {
  for (const Field& f : layout()) {
    // The opposite choice to the scalar test: four leading points and twelve L and R points.
    if (f.offset >= 128 && (f.offset < 224 || f.offset >= 608)) continue;  // points only
    SCOPED_TRACE(f.name);
    types::Bytes bad = proof;
    // Thirty-two zero bytes are the valid ristretto255 encoding of the identity, so decoding alone
    // would accept them.
    std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(f.offset), 32, 0);
    EXPECT_FALSE(check(bad));
  }
}

class RoundTrip : public ::testing::TestWithParam<uint64_t> {};

// For UINT64_MAX the amount + 1 below wraps to 0, which is still a different commitment, so the
// refusal holds for that parameter as well.
TEST_P(RoundTrip, ProvesAndVerifies) {
  const uint64_t amount = GetParam();
  const Scalar blinding = scalar_of(amount);
  auto made = prove(amount, blinding, kMainnet);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->proof.bytes.size(), kProofSize);
  EXPECT_EQ(made->commitment, Commitment::create(amount, blinding));
  EXPECT_TRUE(verify(made->proof.bytes, made->commitment, kMainnet));
  // Bound to its commitment and to its context.
  EXPECT_FALSE(verify(made->proof.bytes, Commitment::create(amount + 1, blinding), kMainnet));
  EXPECT_FALSE(verify(made->proof.bytes, Commitment::create(amount, blinding + Scalar::one()), kMainnet));
  EXPECT_FALSE(verify(made->proof.bytes, made->commitment, kTestnet));
  EXPECT_FALSE(verify(made->proof.bytes, made->commitment, {}));
}

// The bit patterns matter, since the proof works on the bits of the amount: none set, only the
// lowest, every other one, only the highest, and all 64.
INSTANTIATE_TEST_SUITE_P(Amounts, RoundTrip,
                         ::testing::Values(uint64_t{0}, uint64_t{1}, uint64_t{0x5555555555555555}, uint64_t{1} << 63,
                                           UINT64_MAX));

TEST(RangeProof, ZeroAmountWithZeroBlindingIsTheIdentityAndVerifies) {
  auto made = prove(0, Scalar::zero(), kDevnet);
  ASSERT_TRUE(made.has_value());
  // 0·B + 0·H is the identity, encoded as 32 zero bytes. It has to be accepted as a commitment
  // although the same bytes are refused for points inside a proof.
  EXPECT_EQ(made->commitment.bytes, (std::array<uint8_t, 32>{}));
  EXPECT_TRUE(verify(made->proof.bytes, made->commitment, kDevnet));
}

TEST(RangeProof, ContextsDoNotCarryOver) {
  // Both proofs commit to 42 with the same blinding, so the commitments are equal and only the
  // context can separate them.
  auto empty = prove(42, scalar_of(42), {});
  auto testnet = prove(42, scalar_of(42), kTestnet);
  ASSERT_TRUE(empty && testnet);
  EXPECT_TRUE(verify(empty->proof.bytes, empty->commitment, {}));
  // The one-byte context holding zero shows that the length of the context counts too, not just
  // its content.
  for (const types::Bytes& ctx : {kMainnet, kTestnet, kDevnet, types::Bytes{0}}) {
    EXPECT_FALSE(verify(empty->proof.bytes, empty->commitment, ctx));
  }
  EXPECT_FALSE(verify(testnet->proof.bytes, testnet->commitment, kMainnet));
  EXPECT_FALSE(verify(testnet->proof.bytes, testnet->commitment, kDevnet));
  EXPECT_TRUE(verify(testnet->proof.bytes, testnet->commitment, kTestnet));
}

// The commitment depends on amount and blinding alone, while the proof also takes fresh random
// nonces. Repeating those under different challenges would give away the secrets they mask.
TEST(RangeProof, ProofsAreRandomised) {
  auto a = prove(7, scalar_of(7), kMainnet);
  auto b = prove(7, scalar_of(7), kMainnet);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->commitment, b->commitment);
  EXPECT_NE(a->proof, b->proof);
}

TEST(RangeProof, LengthRules) {
  auto made = prove(1234, scalar_of(9), kMainnet);
  ASSERT_TRUE(made.has_value());
  const types::Bytes& p = made->proof.bytes;
  // The unchanged proof has to pass first, or the refusals below would show nothing.
  ASSERT_TRUE(verify(p, made->commitment, kMainnet));

  std::vector<std::pair<std::string, types::Bytes>> cases;
  for (size_t len : {0, 31, 223, 224, 256, 288, 640, 671, 673, 704}) {
    // Shorter lengths cut the proof and longer ones pad it with zeros: 673 is the whole proof plus
    // one zero byte. The min keeps the end iterator inside the proof.
    types::Bytes b(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(len, p.size())));
    b.resize(len, 0);
    cases.emplace_back("length " + std::to_string(len), b);
  }
  // Five and seven L/R pairs pass the length rules and fail on the round count.
  types::Bytes five(p.begin(), p.begin() + 224 + 64 * 5);
  // The closing a and b are put back after the fifth pair: 544 + 64 = 608 bytes.
  five.insert(five.end(), p.end() - 64, p.end());
  cases.emplace_back("five rounds (608 bytes)", five);
  types::Bytes seven(p.begin(), p.begin() + 224 + 64 * 6);
  // The first pair is repeated as the seventh, so every point still decodes: 608 + 64 + 64 = 736
  // bytes.
  seven.insert(seven.end(), p.begin() + 224, p.begin() + 288);
  seven.insert(seven.end(), p.end() - 64, p.end());
  cases.emplace_back("seven rounds (736 bytes)", seven);
  // Past the 2048-byte bound of the inner-product part.
  types::Bytes huge(224 + 2048 + 64, 0);
  // After the 224-byte head it holds 2112 bytes, 64 more than the bound.
  cases.emplace_back("oversized", huge);
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(verify(bytes, made->commitment, kMainnet));
  }
  EXPECT_EQ(five.size(), 608u);
  EXPECT_EQ(seven.size(), 736u);
}

TEST(RangeProof, RefusesNonCanonicalScalarsAndIdentityPointsOfOwnProofs) {
  auto made = prove(99, scalar_of(99), kMainnet);
  ASSERT_TRUE(made.has_value());
  for (size_t off : {128, 160, 192, 608, 640}) {
    SCOPED_TRACE(off);
    types::Bytes bad = made->proof.bytes;
    add_group_order(bad.data() + off);
    EXPECT_FALSE(verify(bad, made->commitment, kMainnet));
    // Overwrites the field edited above with 2^256 - 1, which is far above l.
    std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(off), 32, 0xff);
    EXPECT_FALSE(verify(bad, made->commitment, kMainnet));
  }
  // The four leading points, then the first and the last L/R pair.
  for (size_t off : {0, 32, 64, 96, 224, 256, 544, 576}) {
    SCOPED_TRACE(off);
    types::Bytes bad = made->proof.bytes;
    std::fill_n(bad.begin() + static_cast<std::ptrdiff_t>(off), 32, 0);
    EXPECT_FALSE(verify(bad, made->commitment, kMainnet));
  }
  Commitment undecodable;
  // All ones is not a canonical field element, so the commitment itself fails to decode and verify
  // has to answer false.
  undecodable.bytes.fill(0xff);
  EXPECT_FALSE(verify(made->proof.bytes, undecodable, kMainnet));
}

TEST(RangeProof, ProvingFailsWithEncryptWhenTheGeneratorCannotBeSeeded) {
  // A fresh thread has an unseeded generator; its system source fails.
  std::optional<std::expected<Proven, CryptoError>> result;
  // The failure guard is created inside the thread, before prove asks for randomness. The join
  // makes the result readable here, and an empty optional would mean the thread never stored one.
  std::thread([&] {
    ScopedRandomFailure fail;
    result = prove(5, scalar_of(5), kMainnet);
  }).join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), CryptoError::Encrypt);
}

TEST(RangeProof, VerifyingNeedsNoRandomSource) {
  auto made = prove(5, scalar_of(5), kMainnet);
  ASSERT_TRUE(made.has_value());
  // Both start at the opposite of the expected value, so a thread that stored nothing would fail
  // the test.
  bool ok = false, bad = true;
  std::thread([&] {
    ScopedRandomFailure fail;
    ok = verify(made->proof.bytes, made->commitment, kMainnet);
    bad = verify(made->proof.bytes, made->commitment, kTestnet);
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(bad);
}

TEST(RangeProof, ThreadsShareOneTableAndProveConcurrently) {
  std::vector<std::thread> threads;
  std::vector<const BulletproofGens*> tables(4);
  // Each thread writes only its own slot, so no lock is needed. The element type is int because
  // std::vector<bool> packs bits, and writes to neighbouring flags would then race.
  std::vector<int> ok(4, 0);
  for (size_t i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      tables[i] = &bp_gens();
      auto made = prove(i * 1000, scalar_of(i), kDevnet);
      ok[i] = made && verify(made->proof.bytes, made->commitment, kDevnet);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 4; ++i) {
    // Equal addresses show that the threads got one shared table and not a copy each.
    EXPECT_EQ(tables[i], tables[0]);
    EXPECT_EQ(ok[i], 1) << i;
  }
}

TEST(ProverMsm, MatchesTheVariableTimeMsm) {
  // Beside 0, 1 and -1, scalars whose signed digits sit at the ends of their range:
  // 0x88.. recodes to -8 then -7 with a carry through every digit, 0x77.. to 7s; and
  // the identity among the points.
  std::array<uint8_t, 32> b;
  b.fill(0x88);
  // The top byte stays below the 0x10 that leads l, so the value is canonical and the optional can
  // be dereferenced. The zero top nibble also takes the last carry.
  b[31] = 0x08;
  const Scalar lowest_digits = *Scalar::from_canonical(b);
  b.fill(0x77);
  b[31] = 0x07;
  const Scalar highest_digits = *Scalar::from_canonical(b);
  // Sizes of the prover's multiplications.
  for (size_t count : {1, 3, 65, 129}) {
    SCOPED_TRACE(count);
    std::vector<Scalar> scalars;
    std::vector<Point> points;
    for (size_t i = 0; i < count; ++i) {
      const Scalar edges[] = {Scalar::zero(), Scalar::one(), -Scalar::one(), lowest_digits, highest_digits};
      // In each run of nine, five scalars are edge cases and four come from scalar_of. A count of
      // 1 therefore multiplies by zero alone, and the identity point at index 4 first appears at
      // count 65.
      scalars.push_back(i % 9 < 5 ? edges[i % 9] : scalar_of(i));
      points.push_back(i == 4 ? Point() : mul_base(scalar_of(1000 + i)));
    }
    EXPECT_EQ(detail::msm(scalars, points), msm_vartime(scalars, points));
  }
  // An empty sum is the identity.
  EXPECT_TRUE(detail::msm(std::span<const Scalar>{}, std::span<const Point>{}).is_identity());
}

TEST(ProverMsm, SelectPicksByChoice) {
  // Two different points, so a wrong pick cannot go unnoticed.
  const Point a = mul_base(scalar_of(1)), b = mul_base(scalar_of(2));
  EXPECT_EQ(detail::select(a, b, 0), a);
  EXPECT_EQ(detail::select(a, b, 1), b);
}

}  // namespace
}  // namespace quintaros::crypto::rangeproof
