/*
 * Checks stealth outputs from creation to spending, and the byte and text forms in which an Output
 * is stored. The scanning tests mostly share one output to Alice, made once per suite, and change
 * copies of it so that each step of scanning refuses in turn. Expected values are rebuilt here
 * from the ephemeral secret with the tagged hash and libsodium, so a changed tag, field order or
 * length shows up as a mismatch. The later tests use a small hand-filled Output whose expected
 * bytes, JSON and debug text can be written out by hand.
 */
#include "crypto/stealth.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/rangeproof.h"
#include "crypto/schnorr.h"
#include "inputs.h"
#include "support/lossy_utf8_cases.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::crypto {
namespace {

using test_support::keys_from;

// Context passed to every create call here. The range proof depends on it: the shape test verifies
// the same proof under this string and sees it fail under another.
constexpr std::string_view kDevnet = "quintaros:devnet:v8";

// Copies the text's bytes as they are, so escapes such as \xC3 reach the memo unchanged.
types::Bytes bytes_of(std::string_view s) { return types::Bytes(s.begin(), s.end()); }

// The payload key, nonce and plaintext layout computed here from the sender's r and
// the receiver's public scan key, and sealed with libsodium directly, so the tests
// can build payloads that fail at each later step of scanning.
struct PayloadSealer {
  Digest key, nonce;
  // The address must hold a scan key that decodes, because the result of decode is dereferenced
  // without a check. Key and nonce both hang on the one shared digest, so the same r and address
  // give the same pair again, which lets a test replace a payload and still pass authentication.
  PayloadSealer(const Scalar& r, const Address& to) {
    types::Bytes32 dh = Point::decode(to.scan_public)->mul(r).encode();
    Digest shared = hash_multi("quintaros:stealth:shared:v2", {dh});
    key = hash_multi("quintaros:stealth:aead:v2", {shared});
    nonce = hash_multi("quintaros:stealth:nonce:v2", {shared});
  }
  types::Bytes seal(types::ByteSpan plain) const {
    // The ciphertext is as long as the plaintext plus a 16-byte tag, so a 104-byte plaintext gives
    // 120 bytes.
    types::Bytes out(plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    // No additional data is bound in. The cipher reads 24 bytes of nonce, so only the start of the
    // nonce digest takes part.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                               nonce.data(), key.data());
    return out;
  }
  // Empty when the tag does not match. The input must be at least as long as the 16-byte tag,
  // since the size below is an unsigned difference; callers pass whole payloads.
  std::optional<types::Bytes> open(types::ByteSpan sealed) const {
    types::Bytes out(sealed.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &len, nullptr, sealed.data(), sealed.size(), nullptr,
                                                   0, nonce.data(), key.data()) != 0)
      return std::nullopt;
    return out;
  }
};

// Layout of 104 bytes: the value in 8 bytes little-endian, the blind in 32 from offset 8, the memo
// in 64 from offset 40. The buffer starts as zeros, so a short memo is zero-padded, and a longer
// one is cut to 64 bytes.
types::Bytes plaintext(uint64_t value, const types::Bytes32& blind, types::ByteSpan memo) {
  types::Bytes p(104, 0);
  auto v = types::le64(value);
  std::copy(v.begin(), v.end(), p.begin());
  std::copy(blind.begin(), blind.end(), p.begin() + 8);
  std::copy_n(memo.begin(), std::min<size_t>(memo.size(), 64), p.begin() + 40);
  return p;
}

// One output to Alice, made once: range proofs are the slow part.
class StealthOutput : public ::testing::Test {
 protected:
  // The objects live in static pointers because each test gets a new fixture instance. If creation
  // fails, made_ stays null, which the deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    alice_ = new WalletKeys(keys_from(1));
    bob_ = new WalletKeys(keys_from(2));
    auto made = stealth::create_output(alice_->address(), 123456789, types::as_bytes("rent, march"), types::as_bytes(kDevnet));
    ASSERT_TRUE(made.has_value());
    made_ = new stealth::CreatedOutput(*made);
  }
  static void TearDownTestSuite() {
    delete made_;
    delete alice_;
    delete bob_;
  }
  // Hands out the shared output as const; tests that tamper must take a copy, or they would spoil
  // the tests that run after them.
  const Output& out() const { return made_->output; }
  // Scans with the spend key as bytes and as a point decoded beforehand; both must agree.
  std::optional<stealth::ScannedOutput> scan_as(const WalletKeys& k, const Output& o) const {
    auto by_bytes = stealth::scan_output(k.scan_secret(), k.address().spend_public, o);
    const auto spend = Point::decode(k.address().spend_public);
    // Callers must pass keys whose spend key decodes, as the point is dereferenced on the next
    // line. Tests with an undecodable spend key therefore call scan_output directly.
    EXPECT_TRUE(spend.has_value());
    const auto by_point = stealth::scan_output(k.scan_secret(), *spend, o);
    EXPECT_EQ(by_bytes.has_value(), by_point.has_value());
    // The fields can be compared only if both scans found the output; a disagreement about that is
    // already reported by the check above.
    if (by_bytes && by_point) {
      EXPECT_EQ(by_bytes->value, by_point->value);
      EXPECT_EQ(by_bytes->blind, by_point->blind);
      EXPECT_EQ(by_bytes->key_offset, by_point->key_offset);
      EXPECT_EQ(by_bytes->memo, by_point->memo);
    }
    return by_bytes;
  }

  static WalletKeys* alice_;
  static WalletKeys* bob_;
  static stealth::CreatedOutput* made_;
};
WalletKeys* StealthOutput::alice_ = nullptr;
WalletKeys* StealthOutput::bob_ = nullptr;
stealth::CreatedOutput* StealthOutput::made_ = nullptr;

TEST_F(StealthOutput, ReceiverFindsAndOpensIt) {
  auto found = scan_as(*alice_, out());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value, 123456789u);
  EXPECT_EQ(found->memo, "rent, march");
  EXPECT_EQ(found->blind, made_->blind);
  // Opening the commitment again from the scanned value and blind shows that the two belong to
  // this output and were not merely decrypted.
  EXPECT_EQ(Commitment::create(found->value, found->blind), out().commit);
  // The one-time key is spend_secret + ko, the ephemeral key r.
  EXPECT_EQ(mul_base(found->one_time_secret(alice_->spend_secret())).encode(), out().output_pk);
  EXPECT_EQ(mul_base(made_->ephemeral_secret).encode(), out().ephemeral_pk);
  EXPECT_EQ(made_->value, 123456789u);
}

TEST_F(StealthOutput, ShapeAndLedgerChecks) {
  EXPECT_EQ(out().features, OutputFeature::Plain);
  EXPECT_EQ(out().range_proof.bytes.size(), 672u);
  // 104 bytes of plaintext plus the 16-byte tag.
  EXPECT_EQ(out().payload.size(), 120u);
  // One byte of features, three 32-byte fields, one byte of view tag, 672 of range proof and 120
  // of payload: 1 + 96 + 1 + 672 + 120 = 890.
  EXPECT_EQ(out().commitment_bytes().size(), 890u);
  EXPECT_TRUE(out().verify_sender_sig());
  EXPECT_TRUE(rangeproof::verify(out().range_proof.bytes, out().commit, types::as_bytes(kDevnet)));
  EXPECT_FALSE(rangeproof::verify(out().range_proof.bytes, out().commit, types::as_bytes("quintaros:mainnet:v8")));
}

TEST_F(StealthOutput, PayloadLayoutOpensWithLibsodium) {
  PayloadSealer sealer(made_->ephemeral_secret, alice_->address());
  auto plain = sealer.open(out().payload);
  ASSERT_TRUE(plain.has_value());
  // Comparing the whole plaintext also pins the zero padding behind the memo, which the scanned
  // text no longer shows.
  EXPECT_EQ(*plain, plaintext(123456789, made_->blind.to_bytes(), types::as_bytes("rent, march")));
}

// Every derived field recomputed from r and the address with the tagged hash and
// libsodium's group operations, so tags, part strings and halves are pinned.
TEST_F(StealthOutput, FieldsDeriveFromTheSharedSecret) {
  const Address to = alice_->address();
  const types::Bytes32 r = made_->ephemeral_secret.to_bytes();
  types::Bytes32 dh, big_r, ko_b, output_pk;
  // libsodium returns nonzero when the product is the identity or the input is no valid point, so
  // these calls are asserted before their results are used.
  ASSERT_EQ(crypto_scalarmult_ristretto255(dh.data(), r.data(), to.scan_public.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ristretto255_base(big_r.data(), r.data()), 0);
  const Digest shared = hash_multi("quintaros:stealth:shared:v2", {dh});
  // Two 32-byte digests, over parts "0" and "1", form the low and high half of a 64-byte number
  // that is then reduced modulo the group order. Swapping the halves or the part strings would
  // give another scalar.
  auto wide = [&](std::string_view tag) {
    const Digest lo = hash_multi(tag, {shared, types::as_bytes("0")});
    const Digest hi = hash_multi(tag, {shared, types::as_bytes("1")});
    std::array<uint8_t, 64> w;
    std::copy(lo.begin(), lo.end(), w.begin());
    std::copy(hi.begin(), hi.end(), w.begin() + 32);
    types::Bytes32 out;
    crypto_core_ristretto255_scalar_reduce(out.data(), w.data());
    return out;
  };
  const types::Bytes32 blind = wide("quintaros:stealth:blind:v2");
  const types::Bytes32 ko = wide("quintaros:stealth:ko:v2");
  ASSERT_EQ(crypto_scalarmult_ristretto255_base(ko_b.data(), ko.data()), 0);
  // The one-time key is ko times the base point plus the public spend key. The sender can compute
  // it without a secret of the receiver, while its secret needs the spend secret.
  ASSERT_EQ(crypto_core_ristretto255_add(output_pk.data(), ko_b.data(), to.spend_public.data()), 0);

  EXPECT_EQ(out().ephemeral_pk, big_r);
  EXPECT_EQ(made_->blind.to_bytes(), blind);
  EXPECT_EQ(out().output_pk, output_pk);
  // The view tag is a single byte, so by chance about one in 256 foreign outputs matches it; the
  // later checks of scanning have to turn those away.
  EXPECT_EQ(out().view_tag, hash_multi("quintaros:stealth:viewtag:v3", {shared})[0]);
  EXPECT_EQ(out().commit, Commitment::create(123456789, *Scalar::from_canonical(blind)));
  auto found = scan_as(*alice_, out());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->key_offset.to_bytes(), ko);

  // The sender signature: by r under B over the tag of the laid-out commitment bytes.
  types::Bytes body = {0};
  body.insert(body.end(), out().commit.bytes.begin(), out().commit.bytes.end());
  body.insert(body.end(), big_r.begin(), big_r.end());
  body.insert(body.end(), output_pk.begin(), output_pk.end());
  body.push_back(out().view_tag);
  body.insert(body.end(), out().range_proof.bytes.begin(), out().range_proof.bytes.end());
  body.insert(body.end(), out().payload.begin(), out().payload.end());
  ASSERT_EQ(body.size(), 890u);
  EXPECT_EQ(out().commitment_bytes(), body);
  const Digest message = hash_multi("quintaros:output:sig:v2", {body});
  // The verifying key is the output's own ephemeral key, so the signature can be checked from the
  // output alone, without the receiver's address.
  EXPECT_TRUE(schnorr::verify(*Point::decode(big_r), Point::base(), message, out().sender_sig));
}

TEST_F(StealthOutput, OthersDoNotFindIt) {
  // Bob's scan secret leads to a different shared secret, so even if the one-byte view tag should
  // match by chance, the rest must not.
  EXPECT_FALSE(scan_as(*bob_, out()).has_value());
  // Alice's scan key with Bob's spend key passes the view tag but not the one-time key.
  EXPECT_FALSE(stealth::scan_output(alice_->scan_secret(), bob_->address().spend_public, out()).has_value());
  types::Bytes32 no_point;
  no_point.fill(0xff);
  // A spend key that does not decode must give an empty result. This goes through the overload
  // taking bytes, the only one of the two that can be handed such a key.
  EXPECT_FALSE(stealth::scan_output(alice_->scan_secret(), no_point, out()).has_value());
}

TEST_F(StealthOutput, TamperingIsRefused) {
  struct Case {
    std::string name;
    std::function<void(Output&)> change;
    // True for the two fields that scanning leaves to the ledger checks; in those cases the
    // receiver still finds the output although it is not valid.
    bool scan_finds;  // scanning ignores features and range_proof
  };
  // Each case alters one field of a fresh copy. Cutting the payload to 15 bytes leaves it one byte
  // shorter than the tag alone, so scanning has to check the length before it computes a plaintext
  // size.
  const std::vector<Case> cases = {
      {"features", [](Output& o) { o.features = OutputFeature::Coinbase; }, true},
      {"commit", [](Output& o) { o.commit.bytes[5] ^= 1; }, false},
      {"ephemeral_pk", [](Output& o) { o.ephemeral_pk[0] ^= 2; }, false},
      {"ephemeral_pk not a point", [](Output& o) { o.ephemeral_pk.fill(0xff); }, false},
      {"output_pk", [](Output& o) { o.output_pk[9] ^= 1; }, false},
      {"view_tag", [](Output& o) { o.view_tag ^= 1; }, false},
      {"range_proof", [](Output& o) { o.range_proof.bytes[300] ^= 1; }, true},
      {"payload ciphertext", [](Output& o) { o.payload[3] ^= 1; }, false},
      {"payload tag", [](Output& o) { o.payload.back() ^= 1; }, false},
      {"payload cut to 15 bytes", [](Output& o) { o.payload.resize(15); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = out();
    c.change(o);
    // Guards against a change that does nothing, which would make the refusals below meaningless.
    EXPECT_NE(o, out());
    // Every field altered here is part of the commitment bytes, so the signature must fail even
    // where scanning still succeeds.
    EXPECT_FALSE(o.verify_sender_sig());
    EXPECT_EQ(scan_as(*alice_, o).has_value(), c.scan_finds);
  }
}

// Outputs of every kind (Alice's, Bob's, tampered, keys that do not decode) in runs of
// every length around the groups of four: the same findings as one at a time.
TEST_F(StealthOutput, ManyAtOnceFindWhatOneAtATimeFinds) {
  // The list ends up with seven entries: 0 to 2 are Alice's, 3 is Bob's, and 4 to 6 are copies of
  // the shared output with one field spoilt.
  std::vector<Output> all{out()};
  for (int i = 0; i < 2; ++i) all.push_back(stealth::create_output(alice_->address(), 1000 + i, {}, types::as_bytes(kDevnet))->output);
  all.push_back(stealth::create_output(bob_->address(), 7, {}, types::as_bytes(kDevnet))->output);
  Output not_a_point = out();
  not_a_point.ephemeral_pk.fill(0xff);
  Output other_tag = out();
  other_tag.view_tag ^= 1;
  Output other_key = out();
  other_key.output_pk[9] ^= 1;
  for (const Output& o : {not_a_point, other_tag, other_key}) all.push_back(o);
  const auto spend = *Point::decode(alice_->address().spend_public);
  std::vector<std::optional<stealth::ScannedOutput>> one(all.size());
  for (size_t i = 0; i < all.size(); ++i) one[i] = stealth::scan_output(alice_->scan_secret(), spend, all[i]);
  // Exactly the three outputs of Alice are found. Without this check, two scanners that both find
  // nothing would agree and pass.
  EXPECT_EQ(std::count_if(one.begin(), one.end(), [](const auto& f) { return f.has_value(); }), 3);

  // Lengths 0 to 11 cover the empty run, runs shorter than a group, and one or two full groups
  // with each possible remainder.
  for (size_t n = 0; n <= 11; ++n) {
    std::vector<const Output*> run;
    std::vector<size_t> from;
    for (size_t i = 0; i < n; ++i) {
      // Stepping by 5 through seven entries visits all of them before repeating, and adding n
      // shifts the start, so each kind lands in different places of a group. For n = 3 the picks
      // are 3, 1 and 6: one of Bob's, one of Alice's, one tampered.
      from.push_back((i * 5 + n) % all.size());
      run.push_back(&all[from.back()]);
    }
    // Every slot starts out filled, so scan_outputs must clear the slots of outputs it does not
    // find; a slot it merely skipped would count as a false finding.
    std::vector<std::optional<stealth::ScannedOutput>> many(n, stealth::ScannedOutput{});
    stealth::scan_outputs(alice_->scan_secret(), spend, run, many);
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(std::to_string(n) + " outputs, #" + std::to_string(i));
      const auto& want = one[from[i]];
      ASSERT_EQ(many[i].has_value(), want.has_value());
      if (!want) continue;
      EXPECT_EQ(many[i]->value, want->value);
      EXPECT_EQ(many[i]->blind, want->blind);
      EXPECT_EQ(many[i]->key_offset, want->key_offset);
      EXPECT_EQ(many[i]->memo, want->memo);
    }
  }
}

// The signature is made over the commitment bytes, so it cannot be part of them. Scanning does not
// look at it either, hence the altered output is still found.
TEST_F(StealthOutput, SenderSignatureIsNotCommitted) {
  Output o = out();
  o.sender_sig.s[0] ^= 1;
  EXPECT_EQ(o.commitment_bytes(), out().commitment_bytes());
  EXPECT_FALSE(o.verify_sender_sig());
  EXPECT_TRUE(scan_as(*alice_, o).has_value());
}

TEST_F(StealthOutput, PayloadsFailingAfterTheTag) {
  // Built with the output's real ephemeral secret, so the payloads sealed below carry a valid tag
  // and any refusal comes from what is inside them.
  PayloadSealer sealer(made_->ephemeral_secret, alice_->address());
  const types::Bytes32 blind = made_->blind.to_bytes();
  // The group order l in little-endian form. Canonical scalars are below l, so l itself is the
  // smallest value that has to be refused.
  types::Bytes32 order_l = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  types::Bytes32 other_blind = blind;
  // Moves the blind by one, so it should decode as a scalar and fail only when the commitment is
  // opened.
  other_blind[0] ^= 1;
  struct Case {
    std::string name;
    types::Bytes plain;
    bool found;
  };
  types::Bytes short_plain = plaintext(123456789, blind, {});
  // One byte below and one above the fixed 104; the content is otherwise correct, so only the
  // length can cause the refusal.
  short_plain.pop_back();
  types::Bytes long_plain = plaintext(123456789, blind, {});
  long_plain.push_back(0);
  // The control case shows that replacing the payload is harmless in itself. Its memo differs from
  // the original one and the output is still found: the memo is not tied to the commitment,
  // whereas value and blind are.
  const std::vector<Case> cases = {
      {"control: a correct plaintext", plaintext(123456789, blind, types::as_bytes("x")), true},
      {"103 bytes", short_plain, false},
      {"105 bytes", long_plain, false},
      {"blind of l, not canonical", plaintext(123456789, order_l, {}), false},
      {"blind that does not open", plaintext(123456789, other_blind, {}), false},
      {"value that does not open", plaintext(123456788, blind, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = out();
    o.payload = sealer.seal(c.plain);
    EXPECT_EQ(scan_as(*alice_, o).has_value(), c.found);
  }
}

TEST(StealthMemo, ArrivesAsUtf8Text) {
  const WalletKeys alice = keys_from(7);
  struct Case {
    std::string name;
    types::Bytes memo;
    std::string expected;
  };
  types::Bytes seventy(70);
  // Letters that run from A to Z and start over, so a cut at the wrong place changes the text. The
  // last byte kept is index 63, an L, since 63 % 26 = 11.
  for (size_t i = 0; i < seventy.size(); ++i) seventy[i] = static_cast<uint8_t>('A' + i % 26);
  // Trailing zeros given by the sender cannot be told from the padding and are lost, while a zero
  // followed by text survives. That expected string is built with an explicit length of 3, as a
  // plain literal would end at the zero. The byte 0xff, invalid in UTF-8, becomes U+FFFD, written
  // EF BF BD.
  const std::vector<Case> cases = {
      {"70 bytes keep the first 64", seventy, std::string(seventy.begin(), seventy.begin() + 64)},
      {"trailing zeros removed", {'h', 'i', 0, 0, 0}, "hi"},
      {"inner zero kept", {'a', 0, 'b'}, std::string("a\0b", 3)},
      {"empty", {}, ""},
      {"not UTF-8", {'o', 'k', 0xff, 'x'}, "ok\xEF\xBF\xBDx"},
      {"multi-byte text", bytes_of("caf\xC3\xA9 \xE2\x82\xAC"), "caf\xC3\xA9 \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = stealth::create_output(alice.address(), 1, c.memo, types::as_bytes(kDevnet));
    ASSERT_TRUE(made.has_value());
    auto found = stealth::scan_output(alice.scan_secret(), alice.address().spend_public, made->output);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->memo, c.expected);
  }
}

// The memo is read from a zero-padded field, so a sequence cut at the end of the text
// is cut by the padding.
TEST(StealthMemo, MaximalSubpartsBecomeOneReplacementEach) {
  const WalletKeys alice = keys_from(7);
  for (const auto& c : quintaros::testing::lossy_utf8_cases()) {
    SCOPED_TRACE(c.name);
    auto made = stealth::create_output(alice.address(), 1, types::as_bytes(c.in), types::as_bytes(kDevnet));
    ASSERT_TRUE(made.has_value());
    auto found = stealth::scan_output(alice.scan_secret(), alice.address().spend_public, made->output);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->memo, c.out);
  }
}

TEST(StealthCreate, CoinbaseForm) {
  const WalletKeys miner = keys_from(9);
  auto made = stealth::create_coinbase_output(miner.address(), 50'000'000, types::as_bytes(kDevnet));
  ASSERT_TRUE(made.has_value());
  const Output& o = made->output;
  EXPECT_EQ(o.features, OutputFeature::Coinbase);
  // The kind of output is part of the signed bytes, so a plain output cannot be relabelled as
  // coinbase without breaking the sender signature.
  EXPECT_EQ(o.commitment_bytes()[0], 1);
  EXPECT_TRUE(o.verify_sender_sig());
  auto found = stealth::scan_output(miner.scan_secret(), miner.address().spend_public, o);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->value, 50'000'000u);
  EXPECT_EQ(found->memo, "");
  PayloadSealer sealer(made->ephemeral_secret, miner.address());
  // Comparing an optional with a plain value is true only if it holds one, so a payload that fails
  // to open fails here as well.
  EXPECT_EQ(sealer.open(o.payload), plaintext(50'000'000, made->blind.to_bytes(), {}));
}

TEST(StealthCreate, EachOutputIsFresh) {
  const WalletKeys alice = keys_from(3);
  auto a = stealth::create_output(alice.address(), 42, types::as_bytes("same"), types::as_bytes(kDevnet));
  auto b = stealth::create_output(alice.address(), 42, types::as_bytes("same"), types::as_bytes(kDevnet));
  ASSERT_TRUE(a && b);
  // Address, value and memo are equal, so the differences come from a new ephemeral secret for
  // each output. The commitment differs too, because its blind derives from the shared secret; two
  // equal payments cannot be linked by it.
  EXPECT_NE(a->output.ephemeral_pk, b->output.ephemeral_pk);
  EXPECT_NE(a->output.output_pk, b->output.output_pk);
  EXPECT_NE(a->output.commit, b->output.commit);
  EXPECT_NE(a->output.range_proof, b->output.range_proof);
  EXPECT_NE(a->output.payload, b->output.payload);
}

TEST(StealthCreate, Errors) {
  const Address good = keys_from(4).address();
  types::Bytes32 no_point;
  no_point.fill(0xff);
  // One address per half, so both keys are shown to be checked and not just the scan key.
  Address bad_scan = good, bad_spend = good;
  bad_scan.scan_public = no_point;
  bad_spend.spend_public = no_point;
  {
    // The address is checked before any random bytes are asked for.
    ScopedRandomFailure failing;
    for (const Address& a : {bad_scan, bad_spend}) {
      auto r = stealth::create_output(a, 1, {}, types::as_bytes(kDevnet));
      ASSERT_FALSE(r.has_value());
      // Had random bytes been drawn first, the failing source would have given Encrypt here, as it
      // does for the good address below.
      EXPECT_EQ(r.error(), CryptoError::BadAddress);
    }
    auto r = stealth::create_output(good, 1, {}, types::as_bytes(kDevnet));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CryptoError::Encrypt);
  }
  // The failure ends with the scope above, so the same call now succeeds; this shows that the good
  // address was not the cause of the error.
  EXPECT_TRUE(stealth::create_output(good, 1, {}, types::as_bytes(kDevnet)).has_value());
}

TEST(StealthSpend, OneTimeSecretBindsTheInput) {
  const WalletKeys alice = keys_from(5);
  auto made = stealth::create_output(alice.address(), 10, {}, types::as_bytes(kDevnet));
  ASSERT_TRUE(made.has_value());
  auto found = stealth::scan_output(alice.scan_secret(), alice.address().spend_public, made->output);
  ASSERT_TRUE(found.has_value());
  const Output& o = made->output;
  // The spend secret plus the key offset found by scanning, which is the secret behind output_pk.
  Scalar k = found->one_time_secret(alice.spend_secret());
  auto bound = binding::sign_input_key(o.commit.bytes, Scalar::from_u64(77), k);
  EXPECT_TRUE(binding::verify_input_key(o.commit.bytes, bound.input_key, o.output_pk, bound.key_sig));
  // The spend secret alone, without ko, does not own the output.
  auto unbound = binding::sign_input_key(o.commit.bytes, Scalar::from_u64(77), alice.spend_secret());
  EXPECT_FALSE(binding::verify_input_key(o.commit.bytes, unbound.input_key, o.output_pk, unbound.key_sig));
  // Clears the secret after its last use. The checks since it was made are EXPECTs, which do not
  // leave the test, so a failed one still gets here.
  k.wipe();
}

// An output with short recognisable fields, for the forms.
class OutputForms : public ::testing::Test {
 protected:
  // Writes the bytes as decimal numbers without spaces, the compact JSON form; the debug text
  // further down separates them with a comma and a space.
  static std::string json_bytes(types::ByteSpan b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) out += (i ? "," : "") + std::to_string(b[i]);
    return out + "]";
  }
  // Each field gets its own value, so two fields swapped by a writer or reader show up. Coinbase
  // and a nonzero view tag differ from what the reader fills in when those keys are absent.
  void SetUp() override {
    o.features = OutputFeature::Coinbase;
    o.commit.bytes.fill(1);
    o.range_proof.bytes = {9, 8, 7};
    o.ephemeral_pk.fill(2);
    o.output_pk.fill(3);
    o.view_tag = 200;
    o.payload = {5, 6};
    o.sender_sig.r.fill(4);
    o.sender_sig.s.fill(5);
  }
  // Every key but those named, in declared order.
  std::string object_without(std::initializer_list<std::string_view> left_out) const {
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"features", "\"coinbase\""},
        {"commit", json_bytes(o.commit.bytes)},
        {"range_proof", "[9,8,7]"},
        {"ephemeral_pk", json_bytes(o.ephemeral_pk)},
        {"output_pk", json_bytes(o.output_pk)},
        {"view_tag", "200"},
        {"payload", "[5,6]"},
        {"sender_sig", "{\"r\":" + json_bytes(o.sender_sig.r) + ",\"s\":" + json_bytes(o.sender_sig.s) + "}"},
    };
    std::string out;
    for (const auto& [k, v] : fields) {
      if (std::find(left_out.begin(), left_out.end(), k) != left_out.end()) continue;
      out += (out.empty() ? "" : ",") + ("\"" + k + "\":" + v);
    }
    return "{" + out + "}";
  }
  Output o;
};

// The signed layout has no length prefixes and places the range proof and payload last, after the
// view tag. It therefore differs from the binary form tested next, where fields stand in declared
// order.
TEST_F(OutputForms, CommitmentBytesLayout) {
  types::Bytes expected = {1};
  expected.insert(expected.end(), 32, 1);
  expected.insert(expected.end(), 32, 2);
  expected.insert(expected.end(), 32, 3);
  for (uint8_t b : {200, 9, 8, 7, 5, 6}) expected.push_back(b);
  EXPECT_EQ(o.commitment_bytes(), expected);
}

TEST_F(OutputForms, CompactJsonAndBinary) {
  EXPECT_EQ(types::to_json_string(o), object_without({}));
  // The features index takes four little-endian bytes here, against one byte in the commitment
  // bytes. Range proof and payload are each preceded by an 8-byte little-endian length, 3 and 2.
  types::Bytes expected = {1, 0, 0, 0};
  expected.insert(expected.end(), 32, 1);
  for (uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7}) expected.push_back(b);
  expected.insert(expected.end(), 32, 2);
  expected.insert(expected.end(), 32, 3);
  for (uint8_t b : {200, 2, 0, 0, 0, 0, 0, 0, 0, 5, 6}) expected.push_back(b);
  expected.insert(expected.end(), 32, 4);
  expected.insert(expected.end(), 32, 5);
  EXPECT_EQ(types::to_hex(types::to_binary(o)), types::to_hex(expected));
  // The fixed part is 4 for features, 96 for three 32-byte fields, 16 for two lengths, 1 for the
  // view tag and 64 for the signature: 181. The proof and payload bytes come on top.
  EXPECT_EQ(expected.size(), 181u + 3 + 2);
}

TEST_F(OutputForms, MadeOutputRoundTrips) {
  auto made = stealth::create_output(keys_from(6).address(), 77, types::as_bytes("x"), types::as_bytes(kDevnet));
  ASSERT_TRUE(made.has_value());
  const Output& m = made->output;
  const types::Bytes bin = types::to_binary(m);
  // 181 fixed bytes plus 672 of range proof and 120 of payload.
  EXPECT_EQ(bin.size(), 973u);
  auto from_bin = types::from_binary<Output>(bin);
  ASSERT_TRUE(from_bin.has_value());
  EXPECT_EQ(*from_bin, m);
  auto from_json = types::from_json<Output>(types::as_bytes(types::to_json_string(m)));
  ASSERT_TRUE(from_json.has_value());
  EXPECT_EQ(*from_json, m);
  EXPECT_TRUE(from_json->verify_sender_sig());
  // Two outputs of different size in a row: the second reads correctly only if the first consumed
  // exactly its own bytes.
  const std::vector<Output> list = {m, o};
  auto list_back = types::from_binary<std::vector<Output>>(types::to_binary(list));
  ASSERT_TRUE(list_back.has_value());
  EXPECT_EQ(*list_back, list);
}

TEST_F(OutputForms, JsonReading) {
  Output plain_untagged = o;
  plain_untagged.features = OutputFeature::Plain;
  // The values a reader must supply when the two optional keys are absent: plain and 0.
  plain_untagged.view_tag = 0;
  const std::string sig = "{\"r\":" + json_bytes(o.sender_sig.r) + ",\"s\":" + json_bytes(o.sender_sig.s) + "}";
  struct Case {
    std::string name, text;
    std::optional<Output> expected;
    std::string message;
  };
  const std::string full = object_without({});
  // Missing keys are reported in declared order, so leaving out sender_sig and commit names
  // commit. Repeated keys are refused even for the optional view_tag, and unknown keys are skipped
  // together with their nested values. The array form needs all 8 elements, and variant names are
  // case-sensitive.
  const std::vector<Case> cases = {
      {"features and view_tag left out", object_without({"features", "view_tag"}), plain_untagged, ""},
      {"extra key", "{\"note\":[1,2,{\"x\":null}]," + full.substr(1), o, ""},
      {"array form", "[\"coinbase\"," + json_bytes(o.commit.bytes) + ",[9,8,7]," + json_bytes(o.ephemeral_pk) + "," +
                         json_bytes(o.output_pk) + ",200,[5,6]," + sig + "]",
       o, ""},
      {"payload missing", object_without({"payload"}), std::nullopt, "missing field `payload`"},
      {"first missing in order", object_without({"sender_sig", "commit"}), std::nullopt, "missing field `commit`"},
      {"commit twice", "{\"commit\":" + json_bytes(o.commit.bytes) + "," + full.substr(1), std::nullopt,
       "duplicate field `commit`"},
      {"view_tag twice", "{\"view_tag\":1," + full.substr(1), std::nullopt, "duplicate field `view_tag`"},
      {"short array", "[\"plain\"," + json_bytes(o.commit.bytes) + ",[]," + json_bytes(o.ephemeral_pk) + "," +
                          json_bytes(o.output_pk) + ",1,[]]",
       std::nullopt, "invalid length 7, expected struct Output with 8 elements"},
      {"unknown feature", "{\"features\":\"Plain\"," + object_without({"features"}).substr(1), std::nullopt,
       "unknown variant `Plain`, expected `plain` or `coinbase`"},
      {"a number", "12", std::nullopt, "invalid type: integer `12`, expected struct Output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = types::from_json<Output>(types::as_bytes(c.text));
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST_F(OutputForms, DebugText) {
  auto list = [](types::ByteSpan b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) out += (i ? ", " : "") + std::to_string(b[i]);
    return out + "]";
  };
  const std::string text = "Output { features: Coinbase, commit: Commitment(" + list(o.commit.bytes) +
                           "), range_proof: RangeProofBytes([9, 8, 7]), ephemeral_pk: " + list(o.ephemeral_pk) +
                           ", output_pk: " + list(o.output_pk) + ", view_tag: 200, payload: [5, 6], sender_sig: "
                           "SchnorrSig { r: " + list(o.sender_sig.r) + ", s: " + list(o.sender_sig.s) + " } }";
  EXPECT_EQ(o.debug_string(), text);
  Output plain = o;
  plain.features = OutputFeature::Plain;
  // The prefix compared is exactly 26 characters long, up to and including the space after the
  // first comma.
  EXPECT_EQ(plain.debug_string().substr(0, 26), "Output { features: Plain, ");
  EXPECT_EQ(types::debug_text(std::vector<Output>{o, o}), "[" + text + ", " + text + "]");
}

TEST_F(OutputForms, BinaryRefusals) {
  types::Bytes b = types::to_binary(o);
  // Sets the low byte of the 4-byte features index to 2, the first value past the two known
  // variants 0 and 1.
  b[0] = 2;
  auto bad = types::from_binary<Output>(b);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid value: integer `2`, expected variant index 0 <= i < 2");
  b = types::to_binary(o);
  // Drops the last byte of the signature, the final field, so all fields before it still read
  // correctly and the error comes at the very end.
  b.pop_back();
  auto cut = types::from_binary<Output>(b);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "io error: unexpected end of file");
}

TEST_F(OutputForms, EqualityIsFieldByField) {
  Output copy = o;
  EXPECT_EQ(copy, o);
  copy.payload.reserve(1000);  // storage differs, content not
  EXPECT_EQ(copy, o);
  copy.payload[1] ^= 1;
  EXPECT_NE(copy, o);
  copy = o;
  // A trailing zero has to count as a difference, so equality must compare lengths and not just
  // the bytes both payloads have.
  copy.payload.push_back(0);
  EXPECT_NE(copy, o);
}

}  // namespace
}  // namespace quintaros::crypto
