/*
 * Tests transaction kernels in two groups. The first works with really signed kernels: what each
 * of the two signatures covers, which generator it needs, which shapes are refused and how the
 * excess follows from the commitments. The second fills kernels with recognisable bytes that need
 * not verify, and pins their JSON, binary and debug forms together with the errors for malformed
 * input. Scalars come from fixed labels, so a failing case repeats with the same values.
 */
#include "crypto/kernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/schnorr.h"
#include "inputs.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::crypto {
namespace {

using test_support::scalar_from;

// 32 bytes of 0xff are not a canonical Ristretto encoding, so decoding this commitment fails.
Commitment not_a_point() {
  Commitment c;
  c.bytes.fill(0xff);
  return c;
}

// A plain kernel with fee and stealth pair, signed by its owner; the secrets are kept.
class SignedKernel : public ::testing::Test {
 protected:
  // The order matters: the stealth signature covers the kernel's message, so the feature, amounts,
  // lock height and excess must be final before the pair is added. The arguments after the feature
  // are fee, reward and lock height.
  void SetUp() override {
    k = kernel::make(KernelFeature::Plain, 250, 0, 1200, r);
    kernel::add_stealth(k, e);
  }
  // r opens the excess as r*H and signs under H; e opens the stealth excess as e*B and signs under
  // B. Both are kept so that tests can sign again with the right secret.
  Scalar r = scalar_from("excess blind");
  Scalar e = scalar_from("stealth secret");
  TxKernel k;
};

TEST_F(SignedKernel, FreshKernelPassesEveryCheck) {
  EXPECT_TRUE(k.check_shape().has_value());
  EXPECT_TRUE(k.verify_signature());
  auto s = k.verified_stealth_excess();
  ASSERT_TRUE(s.has_value());
  // Success hands back the decoded point, not just a yes, so it can be compared with e*B directly.
  EXPECT_EQ(*s, mul_base(e));
  EXPECT_EQ(k.excess.bytes, mul_h(r).encode());
}

TEST_F(SignedKernel, MessageLayout) {
  // feature, three u64 little endian, excess: five parts under the kernel tag.
  const uint8_t feature = 0;
  // 1200 is 0x04b0, hence the bytes b0 04 at the front of the lock height.
  const types::Bytes fee = {250, 0, 0, 0, 0, 0, 0, 0}, reward(8, 0), lock = {0xb0, 0x04, 0, 0, 0, 0, 0, 0};
  const Digest expected =
      hash_multi("quintaros:kernel:v2", {std::span<const uint8_t>(&feature, 1), fee, reward, lock, k.excess.bytes});
  EXPECT_EQ(k.message(), expected);
  // The stealth message hashes the finished kernel message together with the stealth excess. A
  // change to the kernel therefore breaks the stealth signature too, but not the other way round.
  EXPECT_EQ(k.stealth_message(), hash_multi("quintaros:kernel:stealth:v1", {expected, *k.stealth_excess}));
}

TEST_F(SignedKernel, EveryMessageFieldIsCovered) {
  // Each edit changes one field and leaves both signatures as they were. The new excess is (r +
  // 1)*H, still a valid point, so the refusal comes from the signature and not from a failed
  // decoding.
  const std::vector<std::pair<std::string, std::function<void(TxKernel&)>>> changes = {
      {"feature", [](TxKernel& x) { x.feature = KernelFeature::Coinbase; }},
      {"fee", [](TxKernel& x) { x.fee_darks += 1; }},
      {"reward", [](TxKernel& x) { x.reward_darks = 1; }},
      {"lock height", [](TxKernel& x) { x.lock_height -= 1; }},
      {"excess", [this](TxKernel& x) { x.excess.bytes = mul_h(r + Scalar::one()).encode(); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TxKernel changed = k;
    change(changed);
    EXPECT_FALSE(changed.verify_signature());
    EXPECT_FALSE(changed.verified_stealth_excess().has_value());
  }
}

TEST_F(SignedKernel, StealthPairIsOutsideTheExcessSignature) {
  // Here the edits touch only the stealth pair, which message() leaves out. The excess signature
  // has to survive each of them, while a missing, halved, mismatched or undecodable pair yields an
  // error. Having no pair counts as an error as well, not as an empty success.
  const std::vector<std::pair<std::string, std::function<void(TxKernel&)>>> changes = {
      {"both removed", [](TxKernel& x) { x.stealth_excess.reset(), x.stealth_sig.reset(); }},
      {"excess replaced", [](TxKernel& x) { x.stealth_excess = mul_base(Scalar::one()).encode(); }},
      {"signature replaced", [this](TxKernel& x) { x.stealth_sig = x.excess_sig; }},
      {"only the excess left", [](TxKernel& x) { x.stealth_sig.reset(); }},
      {"only the signature left", [](TxKernel& x) { x.stealth_excess.reset(); }},
      {"excess not a point", [](TxKernel& x) { x.stealth_excess->fill(0xff); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TxKernel changed = k;
    change(changed);
    EXPECT_TRUE(changed.verify_signature());
    EXPECT_FALSE(changed.verified_stealth_excess().has_value());
  }
}

TEST_F(SignedKernel, EachSignatureOnlyUnderItsGenerator) {
  TxKernel swapped = k;
  // The secret and the message are right and only the generator is wrong, so this fails only if
  // verification is tied to H.
  swapped.excess_sig = schnorr::sign(r, generator_b(), k.message());  // B instead of H
  EXPECT_FALSE(swapped.verify_signature());
  swapped = k;
  swapped.stealth_sig = schnorr::sign(e, generator_h(), k.stealth_message());  // H instead of B
  EXPECT_FALSE(swapped.verified_stealth_excess().has_value());
}

TEST(KernelStealth, IdentityStealthExcessIsAccepted) {
  TxKernel k = kernel::make(KernelFeature::Plain, 1, 0, 0, scalar_from("r"));
  kernel::add_stealth(k, Scalar::zero());
  // A zero secret gives the identity, whose Ristretto encoding is 32 zero bytes. It is a valid
  // point and its signature verifies, so callers that must refuse it have to test is_identity()
  // themselves.
  EXPECT_EQ(*k.stealth_excess, types::Bytes32{});
  auto s = k.verified_stealth_excess();
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->is_identity());
}

TEST(KernelShape, CasesInOrder) {
  const Scalar r = scalar_from("shape");
  struct Case {
    std::string name;
    TxKernel kernel;
    std::optional<KernelShapeError> shape;  // none: passes
    // What verify_signature() must return, kept apart from the shape because neither check implies
    // the other: a plain kernel with a reward can be validly signed and still be refused by its
    // shape.
    bool signature;
  };
  TxKernel identity = kernel::make(KernelFeature::Plain, 1, 0, 0, r);
  // The excess is swapped after signing, so the shape still passes while the signature no longer
  // matches.
  identity.excess = Commitment{};
  TxKernel coinbase_fee_bad_excess = kernel::make(KernelFeature::Coinbase, 1, 50, 7, r);
  // This kernel now has two faults, a fee on a coinbase and an undecodable excess. The expected
  // error shows that the fee rule is tested first.
  coinbase_fee_bad_excess.excess = not_a_point();
  TxKernel plain_bad_excess = kernel::make(KernelFeature::Plain, 1, 0, 0, r);
  plain_bad_excess.excess = not_a_point();
  const std::vector<Case> cases = {
      {"plain with fee", kernel::make(KernelFeature::Plain, 10, 0, 0, r), std::nullopt, true},
      {"coinbase with reward", kernel::make(KernelFeature::Coinbase, 0, 5000, 9, r), std::nullopt, true},
      {"plain with reward, validly signed", kernel::make(KernelFeature::Plain, 0, 1, 0, r),
       KernelShapeError::RewardOnPlain, true},
      {"coinbase with fee, validly signed", kernel::make(KernelFeature::Coinbase, 1, 50, 7, r),
       KernelShapeError::FeeOnCoinbase, true},
      {"coinbase fee before bad excess", coinbase_fee_bad_excess, KernelShapeError::FeeOnCoinbase, false},
      {"excess not a point", plain_bad_excess, KernelShapeError::MalformedExcess, false},
      {"identity excess", identity, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = c.kernel.check_shape();
    if (c.shape) {
      ASSERT_FALSE(shape.has_value());
      EXPECT_EQ(shape.error(), *c.shape);
    } else {
      EXPECT_TRUE(shape.has_value());
    }
    // Checked for refused shapes as well: verify_signature() neither runs the shape check nor
    // depends on it.
    EXPECT_EQ(c.kernel.verify_signature(), c.signature);
  }
}

// The expected excess is the outputs plus fee*B, minus the inputs and reward*B. When the amounts
// balance, the B parts cancel and only the blinds remain, times H. In the spend below 60 + 37 + 3
// - 100 = 0; with fee 2 the sum is -1, which leaves -B behind.
TEST(ExpectedExcess, BlindingDifference) {
  const Scalar r_in = scalar_from("in"), r_out1 = scalar_from("out1"), r_out2 = scalar_from("out2");
  const std::vector<Commitment> none;
  // Empty lists: nothing to balance.
  auto empty = kernel::expected_excess(none, none, 0, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->is_identity());
  // A coinbase: one output of w with blind r, reward w.
  const std::vector<Commitment> minted = {Commitment::create(5000, r_out1)};
  EXPECT_EQ(kernel::expected_excess(none, minted, 0, 5000), mul_h(r_out1));
  // A spend: 100 in, 60 + 37 out, fee 3.
  const std::vector<Commitment> ins = {Commitment::create(100, r_in)};
  const std::vector<Commitment> outs = {Commitment::create(60, r_out1), Commitment::create(37, r_out2)};
  EXPECT_EQ(kernel::expected_excess(ins, outs, 3, 0), mul_h(r_out1 + r_out2 - r_in));
  // Off by one dark: a B component remains.
  EXPECT_NE(kernel::expected_excess(ins, outs, 2, 0), mul_h(r_out1 + r_out2 - r_in));
  // Extreme amounts are taken as scalars below 2^64, without reduction.
  const uint64_t max = ~uint64_t{0};
  EXPECT_EQ(kernel::expected_excess(none, none, max, max), Point::identity());
  EXPECT_EQ(kernel::expected_excess(none, none, max, 0), mul_base(Scalar::from_u64(max)));
}

TEST(ExpectedExcess, UndecodableCommitmentInEitherList) {
  const std::vector<Commitment> good = {Commitment::create(1, Scalar::one())};
  // The first entry decodes and the second does not, so a good start to the list must not let a
  // partial sum through.
  const std::vector<Commitment> bad = {Commitment::create(1, Scalar::one()), not_a_point()};
  EXPECT_FALSE(kernel::expected_excess(bad, good, 0, 0).has_value());
  EXPECT_FALSE(kernel::expected_excess(good, bad, 0, 0).has_value());
}

// Forms of kernels with recognisable, not necessarily valid, bytes.
class KernelForms : public ::testing::Test {
 protected:
  // 32 consecutive byte values starting at `from`. The starts used in SetUp lie 32 apart, so the
  // fields hold 1 to 32, 33 to 64 and so on up to 192, and a swapped or shifted field shows at
  // once.
  static types::Bytes32 run(uint8_t from) {
    types::Bytes32 b;
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
  }
  // Decimal numbers with no spaces, as the compact JSON form writes byte arrays; an empty span
  // gives [].
  static std::string json_bytes(types::ByteSpan b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
    return out + "]";
  }
  static std::string json_sig(const SchnorrSig& s) {
    return "{\"r\":" + json_bytes(s.r) + ",\"s\":" + json_bytes(s.s) + "}";
  }
  void SetUp() override {
    plain.fee_darks = 250;
    plain.lock_height = 1200;
    plain.excess.bytes = run(1);
    plain.excess_sig = {run(33), run(65)};
    // Copied once plain is complete, so both kernels share lock height, excess and excess
    // signature and differ only in what is set below.
    bound = plain;
    bound.feature = KernelFeature::Coinbase;
    bound.fee_darks = 0;
    // More than 32 bits can hold, so a form that cut the amount short would fail.
    bound.reward_darks = 5'000'000'000;
    bound.stealth_excess = run(97);
    bound.stealth_sig = SchnorrSig{run(129), run(161)};
  }
  // The six required fields without braces, so a test can put keys before or after them. Some
  // tests cut it at fixed offsets: the first 10 characters are the feature key with its colon, the
  // value ends at 17 and the next key starts at 18. A change to the first field moves these
  // offsets.
  std::string plain_head() const {
    return "\"feature\":\"plain\",\"fee_darks\":250,\"reward_darks\":0,\"lock_height\":1200,\"excess\":" +
           json_bytes(plain.excess.bytes) + ",\"excess_sig\":" + json_sig(plain.excess_sig);
  }
  TxKernel plain, bound;
};

TEST_F(KernelForms, CompactJson) {
  EXPECT_EQ(types::to_json_string(plain), "{" + plain_head() + ",\"stealth_excess\":null,\"stealth_sig\":null}");
  const std::string bound_json = types::to_json_string(bound);
  // 36 characters reach just past the comma after the fee. The search below includes the closing
  // brace, so the stealth pair must come last.
  EXPECT_EQ(bound_json.substr(0, 36), "{\"feature\":\"coinbase\",\"fee_darks\":0,");
  EXPECT_NE(bound_json.find(",\"stealth_excess\":" + json_bytes(*bound.stealth_excess) +
                                ",\"stealth_sig\":" + json_sig(*bound.stealth_sig) + "}"),
            std::string::npos);
}

TEST_F(KernelForms, BinaryLayout) {
  // The feature takes four bytes here, although the signed message has only one byte for it. Three
  // u64 fields bring the total to 28, three 32-byte fields to 124, and the two option tags to 126.
  types::Bytes expected = {0, 0, 0, 0, 250, 0, 0, 0, 0, 0, 0, 0};  // feature u32, fee
  expected.resize(20, 0);                                   // reward
  for (uint8_t b : {0xb0, 0x04, 0, 0, 0, 0, 0, 0}) expected.push_back(b);
  for (auto* part : {&plain.excess.bytes, &plain.excess_sig.r, &plain.excess_sig.s})
    expected.insert(expected.end(), part->begin(), part->end());
  expected.push_back(0);  // no stealth excess
  expected.push_back(0);  // no stealth signature
  EXPECT_EQ(types::to_hex(types::to_binary(plain)), types::to_hex(expected));
  EXPECT_EQ(expected.size(), 126u);

  // The tag byte is there even for an absent option, so a present excess adds exactly 32 bytes
  // (158), a signature 64 (190) and both together 96 (222).
  TxKernel one = plain;
  one.stealth_excess = run(97);
  EXPECT_EQ(types::to_binary(one).size(), 158u);
  one = plain;
  one.stealth_sig = SchnorrSig{run(1), run(2)};
  EXPECT_EQ(types::to_binary(one).size(), 190u);
  EXPECT_EQ(types::to_binary(bound).size(), 222u);
  // The variant index of a coinbase is 1, stored little endian, so it shows in the first byte.
  EXPECT_EQ(types::to_binary(bound)[0], 1);
}

TEST_F(KernelForms, RoundTrips) {
  // Half a pair fails verification but is still a legal value of the type. The forms must carry it
  // unchanged and leave the refusal to verified_stealth_excess().
  TxKernel only_excess = plain, only_sig = plain;
  only_excess.stealth_excess = run(7);
  only_sig.stealth_sig = SchnorrSig{run(9), run(11)};
  for (const TxKernel& k : {plain, bound, only_excess, only_sig}) {
    SCOPED_TRACE(k.debug_string());
    auto from_json = types::from_json<TxKernel>(types::as_bytes(types::to_json_string(k)));
    ASSERT_TRUE(from_json.has_value()) << from_json.error().to_string();
    EXPECT_EQ(*from_json, k);
    auto from_pretty = types::from_json<TxKernel>(types::as_bytes(types::to_json_pretty(k)));
    ASSERT_TRUE(from_pretty.has_value());
    EXPECT_EQ(*from_pretty, k);
    auto from_binary = types::from_binary<TxKernel>(types::to_binary(k));
    ASSERT_TRUE(from_binary.has_value());
    EXPECT_EQ(*from_binary, k);
  }
}

TEST_F(KernelForms, JsonReading) {
  const std::string ex = json_bytes(plain.excess.bytes), sig = json_sig(plain.excess_sig);
  const std::string stealth = json_bytes(run(97));
  struct Case {
    std::string name, text;
    std::optional<TxKernel> expected;  // none: the read fails with `message`
    std::string message;
  };
  TxKernel only_excess = plain;
  only_excess.stealth_excess = run(97);
  TxKernel coinbase = plain;
  coinbase.feature = KernelFeature::Coinbase;
  // The positional form: the same six values in field order, without keys. Both stealth fields may
  // be left off its end, but a required one may not.
  const std::string values = "\"plain\",250,0,1200," + ex + "," + sig;
  // Accepted texts come first, then refused ones with their exact messages. Optional fields may be
  // absent or null, yet a null still counts as seen, so stealth_sig given twice as null is a
  // duplicate. With several required fields missing, the error names the earliest in field order:
  // a text with only excess_sig reports `feature`.
  const std::vector<Case> cases = {
      {"no stealth keys", "{" + plain_head() + "}", plain, ""},
      {"both null", "{" + plain_head() + ",\"stealth_excess\":null,\"stealth_sig\":null}", plain, ""},
      {"keys in another order", "{\"stealth_sig\":null," + plain_head().substr(18) + ",\"feature\":\"plain\"}",
       plain, ""},
      {"stealth excess without its signature", "{" + plain_head() + ",\"stealth_excess\":" + stealth + "}",
       only_excess, ""},
      {"unknown key skipped", "{\"memo\":{\"a\":[1,{}]}," + plain_head() + "}", plain, ""},
      {"array of six", "[" + values + "]", plain, ""},
      {"array of eight", "[" + values + ",null,null]", plain, ""},
      {"feature as a one-key object", "{" + plain_head().substr(0, 10) + "{\"coinbase\":null}" +
                                          plain_head().substr(17) + "}",
       coinbase, ""},
      {"array of five", "[\"plain\",250,0,1200," + ex + "]", std::nullopt,
       "invalid length 5, expected struct TxKernel with 8 elements"},
      {"missing excess_sig", "{\"feature\":\"plain\",\"fee_darks\":250,\"reward_darks\":0,\"lock_height\":1200,"
                             "\"excess\":" + ex + "}",
       std::nullopt, "missing field `excess_sig`"},
      {"missing feature first", "{\"excess_sig\":" + sig + "}", std::nullopt, "missing field `feature`"},
      {"fee twice", "{\"fee_darks\":1," + plain_head() + "}", std::nullopt, "duplicate field `fee_darks`"},
      {"stealth_sig twice", "{\"stealth_sig\":null,\"stealth_sig\":null," + plain_head() + "}", std::nullopt,
       "duplicate field `stealth_sig`"},
      {"capitalised feature", "{\"feature\":\"Coinbase\"" + plain_head().substr(17) + "}", std::nullopt,
       "unknown variant `Coinbase`, expected `plain` or `coinbase`"},
      {"not a kernel", "\"kernel\"", std::nullopt, "invalid type: string \"kernel\", expected struct TxKernel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = types::from_json<TxKernel>(types::as_bytes(c.text));
    if (c.expected) {
      ASSERT_TRUE(k.has_value()) << k.error().to_string();
      EXPECT_EQ(*k, *c.expected);
    } else {
      ASSERT_FALSE(k.has_value());
      EXPECT_EQ(k.error().message, c.message);
      EXPECT_EQ(k.error().line, 1u);
    }
  }
  // Absent stealth fields are written back as null.
  auto k = types::from_json<TxKernel>(types::as_bytes("{" + plain_head() + "}"));
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(types::to_json_string(*k), "{" + plain_head() + ",\"stealth_excess\":null,\"stealth_sig\":null}");
}

TEST_F(KernelForms, DebugText) {
  // Debug text puts a space after each comma, so json_bytes cannot be used here.
  auto list = [](types::ByteSpan b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
    return out + "]";
  };
  auto sig = [&](const SchnorrSig& s) { return "SchnorrSig { r: " + list(s.r) + ", s: " + list(s.s) + " }"; };
  const std::string plain_text = "TxKernel { feature: Plain, fee_darks: 250, reward_darks: 0, lock_height: 1200, "
                                 "excess: Commitment(" + list(plain.excess.bytes) + "), excess_sig: " +
                                 sig(plain.excess_sig) + ", stealth_excess: None, stealth_sig: None }";
  const std::string bound_text = "TxKernel { feature: Coinbase, fee_darks: 0, reward_darks: 5000000000, "
                                 "lock_height: 1200, excess: Commitment(" + list(bound.excess.bytes) +
                                 "), excess_sig: " + sig(bound.excess_sig) + ", stealth_excess: Some(" +
                                 list(*bound.stealth_excess) + "), stealth_sig: Some(" + sig(*bound.stealth_sig) +
                                 ") }";
  EXPECT_EQ(plain.debug_string(), plain_text);
  EXPECT_EQ(bound.debug_string(), bound_text);
  EXPECT_EQ(types::debug_text(std::vector<TxKernel>{plain, bound}), "[" + plain_text + ", " + bound_text + "]");
  EXPECT_EQ(types::debug_text(std::vector<TxKernel>{}), "[]");
}

TEST_F(KernelForms, CoinbaseMessageLayout) {
  const uint8_t feature = 1;
  // The reward is nonzero and the fee is zero, the reverse of the plain kernel, so swapping the
  // two fields in the message would fail here. The stealth pair is set on this kernel but takes no
  // part.
  const auto reward = types::le64(bound.reward_darks), lock = types::le64(bound.lock_height), fee = types::le64(0);
  EXPECT_EQ(bound.message(), hash_multi("quintaros:kernel:v2", {std::span<const uint8_t>(&feature, 1), fee, reward,
                                                                 lock, bound.excess.bytes}));
}

TEST_F(KernelForms, BinaryRefusals) {
  types::Bytes b = types::to_binary(plain);
  // The low byte of the u32 variant index. Only 0 and 1 are variants, so 2 is the first value out
  // of range.
  b[0] = 2;
  auto bad_feature = types::from_binary<TxKernel>(b);
  ASSERT_FALSE(bad_feature.has_value());
  EXPECT_EQ(bad_feature.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");

  b = types::to_binary(bound);
  // One byte short, inside the last field: a truncated signature must be an error and must not be
  // padded.
  b.pop_back();
  auto cut = types::from_binary<TxKernel>(b);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "io error: unexpected end of file");

  b = types::to_binary(plain);
  // With both options absent the last byte is a tag, not signature data, which is why this starts
  // from plain and not from bound. A tag may only be 0 or 1.
  b.back() = 2;  // option tag of stealth_sig
  auto bad_tag = types::from_binary<TxKernel>(b);
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error().message, "tag for enum is not valid, found 2");
}

}  // namespace
}  // namespace quintaros::crypto
