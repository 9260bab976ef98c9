/*
 * Checks how a transaction is identified and which stateless rule refuses it first. Two reference
 * functions rebuild the legacy and the bound identifier from their layouts, and the library's
 * answers are compared with them. A pair of valid transactions, one with binding fields and one
 * without, is built once and shared; tests copy one of them before changing it. The rule table
 * breaks the bound one in a chosen way and compares the message of the first failure, so it also
 * fixes the order of the checks.
 */
#include "ledger/tx.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/ristretto.h"

namespace quintaros::ledger::tx {
namespace {

using crypto::Scalar;
using testing::ChainFixture;
using testing::Coin;
using testing::devnet_context;
using testing::test_scalar;

// These bytes are neither a valid point encoding nor a canonical scalar, so they serve as
// malformed input for commitments, keys and offsets alike.
types::Bytes32 all_ff() {
  types::Bytes32 b;
  b.fill(0xff);
  return b;
}
void flip(std::array<uint8_t, 32>& b) { b[0] ^= 1; }

// Two coins (never mined: the rules do not look at the ledger), and a bound spend of
// both into two outputs, with a kernel offset.
struct Spend {
  ChainFixture f;
  std::vector<Coin> coins;
  Transaction bound, plain;
  Spend() {
    f.coinbase_tx(1, 1000, false, &coins);
    f.coinbase_tx(2, 2000, false, &coins);
    // Both spends balance over the same coins: 1000 + 2000 = 2500 + 400 + 100 here, and 2900 + 50
    // + 50 in the unbound one.
    bound = f.spend_tx(coins, {2500, 400}, {.kernel_offset = true, .fee = 100});
    plain = f.spend_tx(coins, {2900, 50}, {.bind = false, .fee = 50});
  }
};
const Spend& spend() {
  // Built on first use and then shared by the tests, so it is handed out const and has to be
  // copied before a change.
  static const Spend s;
  return s;
}

// ---- Identifiers, written out from their layouts. ----

Hash256 ref_legacy(const Transaction& t) {
  // Legacy layout: the sorted input commitments, the outputs in their own order, then one hash for
  // each kernel. Binding fields and offsets do not enter.
  std::vector<types::Bytes> parts;
  std::vector<types::Bytes32> ins;
  for (const auto& in : t.inputs) ins.push_back(in.commit.bytes);
  // Sorting makes the identifier independent of the order of the inputs; outputs are not sorted,
  // so swapping two of them changes it.
  std::sort(ins.begin(), ins.end());
  for (const auto& c : ins) parts.emplace_back(c.begin(), c.end());
  for (const auto& o : t.outputs) parts.push_back(o.commitment_bytes());
  for (const auto& k : t.kernels) {
    // The feature goes in as a single byte, ahead of the three amounts and the excess. The excess
    // signature is left out, which is why altering it does not move the identifier.
    const auto m = crypto::hash_multi("quintaros:kernel:v2", {std::span(reinterpret_cast<const uint8_t*>(&k.feature), 1),
                                                              types::le64(k.fee_darks), types::le64(k.reward_darks),
                                                              types::le64(k.lock_height), k.excess.bytes});
    parts.emplace_back(m.begin(), m.end());
  }
  // The spans only view the buffers that parts owns, so parts has to live until the hash is done.
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  return Hash256(crypto::hash_multi("quintaros:tx:v2", spans));
}

// Bound layout: each input commitment is joined with its input key and each kernel message with
// its stealth excess, and the two offsets close the list. An absent field is written as 32 zero
// bytes, so the length of a part does not depend on which fields are set.
Hash256 ref_bound(const Transaction& t) {
  auto cat = [](std::initializer_list<types::ByteSpan> xs) {
    types::Bytes b;
    for (auto x : xs) b.insert(b.end(), x.begin(), x.end());
    return b;
  };
  const types::Bytes32 zero{};
  // Pointers are sorted instead of bare commitments so that each input key stays with its own
  // commitment.
  std::vector<const Input*> ins;
  for (const auto& in : t.inputs) ins.push_back(&in);
  std::sort(ins.begin(), ins.end(), [](auto* a, auto* b) { return a->commit.bytes < b->commit.bytes; });
  std::vector<types::Bytes> parts;
  for (auto* in : ins) parts.push_back(cat({in->commit.bytes, in->input_key.value_or(zero)}));
  for (const auto& o : t.outputs) parts.push_back(o.commitment_bytes());
  for (const auto& k : t.kernels) parts.push_back(cat({k.message(), k.stealth_excess.value_or(zero)}));
  // The stealth offset comes before the kernel offset, and both parts are present even if neither
  // is set. A transaction with nothing but a kernel offset therefore hashes two parts: zeros, then
  // the offset.
  parts.push_back(cat({t.stealth_offset.value_or(zero)}));
  parts.push_back(cat({t.kernel_offset.value_or(zero)}));
  std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
  return Hash256(crypto::hash_multi("quintaros:tx:bound:v1", spans));
}

// Takes its argument by value, so the caller's transaction stays intact. All the optional fields
// have to go: a single key_sig left behind would keep the bound layout, and the txid would no
// longer equal the legacy identifier.
Transaction stripped(Transaction t) {
  t.stealth_offset.reset();
  t.kernel_offset.reset();
  for (auto& in : t.inputs) in.input_key.reset(), in.key_sig.reset();
  for (auto& k : t.kernels) k.stealth_excess.reset(), k.stealth_sig.reset();
  return t;
}

TEST(Txid, EmptyAndOffsetOnly) {
  Transaction t;
  const Hash256 empty(crypto::hash_multi("quintaros:tx:v2", std::span<const std::span<const uint8_t>>{}));
  EXPECT_EQ(t.txid(), empty);
  EXPECT_EQ(t.legacy_txid(), empty);
  // With no inputs and no kernels there is nothing that could lack a field, so the answer is true.
  EXPECT_TRUE(t.has_full_binding());
  EXPECT_EQ(t.txid().to_string().size(), 64u);

  // An offset alone is enough to switch txid to the bound layout, while the legacy identifier
  // stays that of an empty transaction.
  t.kernel_offset = test_scalar().to_bytes();
  const types::Bytes32 zero{};
  EXPECT_EQ(t.txid(), Hash256(crypto::hash_multi("quintaros:tx:bound:v1", {zero, *t.kernel_offset})));
  EXPECT_EQ(t.legacy_txid(), empty);
}

TEST(Txid, BothLayoutsOfRealTransactions) {
  const auto& s = spend();
  EXPECT_EQ(s.plain.txid(), ref_legacy(s.plain));
  EXPECT_EQ(s.plain.legacy_txid(), ref_legacy(s.plain));
  EXPECT_EQ(s.bound.txid(), ref_bound(s.bound));
  EXPECT_EQ(s.bound.legacy_txid(), ref_legacy(s.bound));
  EXPECT_NE(s.bound.txid(), s.bound.legacy_txid());
  // The stripped twin's txid is the bound one's legacy identifier.
  EXPECT_EQ(stripped(s.bound).txid(), s.bound.legacy_txid());

  // A lone key_sig selects the bound layout, with zeros where the fields are absent.
  Transaction one = s.plain;
  // Only the presence of the signature matters here. Its bytes are not hashed in either layout,
  // and nothing verifies it against this input.
  one.inputs[1].key_sig = s.bound.inputs[0].key_sig;
  EXPECT_EQ(one.txid(), ref_bound(one));
  EXPECT_NE(one.txid(), one.legacy_txid());
}

TEST(Txid, WhatTheIdentifiersCover) {
  const auto& s = spend();
  struct Case {
    std::string name;
    std::function<void(Transaction&)> change;
    bool changes;
  };
  // Signatures and the version are outside both layouts, and inputs are sorted before hashing.
  // Outputs count by position, and the fee enters through the kernel.
  const std::vector<Case> cases = {
      {"input order", [](auto& t) { std::swap(t.inputs[0], t.inputs[1]); }, false},
      {"version", [](auto& t) { t.version = 9; }, false},
      {"input signature", [](auto& t) { flip(t.inputs[0].sig.s); }, false},
      {"key signature", [](auto& t) { flip(t.inputs[0].key_sig->r); }, false},
      {"excess signature", [](auto& t) { flip(t.kernels[0].excess_sig.r); }, false},
      {"stealth signature", [](auto& t) { flip(t.kernels[0].stealth_sig->s); }, false},
      {"sender signature", [](auto& t) { flip(t.outputs[0].sender_sig.r); }, false},
      {"output order", [](auto& t) { std::swap(t.outputs[0], t.outputs[1]); }, true},
      {"fee", [](auto& t) { t.kernels[0].fee_darks += 1; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Transaction* base : {&s.bound, &s.plain}) {
      Transaction t = *base;
      c.change(t);
      EXPECT_EQ(t.txid() != base->txid(), c.changes);
      EXPECT_EQ(t.legacy_txid() != base->legacy_txid(), c.changes);
    }
  }
  // In the bound layout an input key and the stealth excess count; not in the legacy one.
  Transaction t = s.bound;
  t.inputs[0].input_key = test_scalar().to_bytes();
  EXPECT_NE(t.txid(), s.bound.txid());
  EXPECT_EQ(t.legacy_txid(), s.bound.legacy_txid());
}

TEST(Transaction, FullBinding) {
  const auto& s = spend();
  EXPECT_TRUE(s.bound.has_full_binding());
  EXPECT_FALSE(s.plain.has_full_binding());
  Transaction t = s.bound;
  // Dropping the field from the last input shows that the check does not stop at the first one.
  t.inputs.back().key_sig.reset();
  EXPECT_FALSE(t.has_full_binding());
  t = s.bound;
  t.kernels[0].stealth_excess.reset();
  EXPECT_FALSE(t.has_full_binding());
  Transaction offsets_only;
  offsets_only.stealth_offset = types::Bytes32{};
  offsets_only.kernel_offset = types::Bytes32{};
  EXPECT_TRUE(offsets_only.has_full_binding());
}

// ---- Stateless rules. ----

struct RuleRow {
  std::string name;
  std::function<void(Transaction&)> mutate;
  // Passed on as the second argument of verify_stateless_rules: true applies the rules after the
  // binding fork, false those before it.
  bool binding;
  std::string expected;
};

// Rows with two faults show which check comes first: the input count before the missing outputs, a
// duplicate input before a malformed output, a range proof before a malformed kernel offset.
TEST(StatelessRules, FirstFailureInFixedOrder) {
  const auto& s = spend();
  const Input extra_input = s.bound.inputs[0];
  auto fake_input = [&](Transaction& t, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Input in = extra_input;
      // Commitments of 1, 2, 3 and so on times the base point are valid and distinct, so the added
      // inputs trip neither the decoding nor the duplicate rule.
      in.commit.bytes = crypto::mul_base(Scalar::from_u64(i + 1)).encode();
      t.inputs.push_back(in);
    }
  };
  const std::vector<RuleRow> rows = {
      {"valid, binding", [](auto&) {}, true, "ok"},
      {"valid, before the fork, fully bound but no offset", [](auto& t) { t.kernel_offset.reset(); }, false,
       "transaction does not balance"},
      {"513 inputs and no outputs", [&](auto& t) { fake_input(t, 511); t.outputs.clear(); }, true, "too many inputs"},
      {"512 inputs",
       [&](auto& t) {
         // The spend already has two inputs, so 510 more make exactly 512, which is allowed. The
         // reward on a kernel that is not a coinbase then gives the row a known later failure,
         // proving that the count passed.
         fake_input(t, 510);
         t.kernels[0].reward_darks = 1;
       },
       true, "malformed kernel"},
      {"513 outputs", [](auto& t) { t.outputs.resize(513, t.outputs[0]); }, true, "too many outputs"},
      {"no kernels and no outputs",
       [](auto& t) {
         t.kernels.clear();
         t.outputs.clear();
       },
       true, "invalid kernel count"},
      {"65 kernels", [](auto& t) { t.kernels.resize(65, t.kernels[0]); }, true, "invalid kernel count"},
      {"no outputs", [](auto& t) { t.outputs.clear(); }, true, "transaction has no outputs"},
      {"input twice, output malformed",
       [](auto& t) {
         t.inputs[1] = t.inputs[0];
         t.outputs[0].commit.bytes = all_ff();
       },
       true, "duplicate input within transaction"},
      {"output twice", [](auto& t) { t.outputs[1].commit = t.outputs[0].commit; }, true, "duplicate output commitment"},
      {"malformed commitment", [](auto& t) { t.outputs[1].commit.bytes = all_ff(); }, true, "malformed commitment"},
      {"malformed one-time key", [](auto& t) { t.outputs[0].output_pk = all_ff(); }, true,
       "malformed one-time output key"},
      {"two coinbase kernels",
       [](auto& t) {
         // This transaction also has inputs, yet the number of coinbase kernels is reported; the
         // next row, with a single one, gets as far as the spending rule.
         t.kernels.push_back(t.kernels[0]);
         for (auto& k : t.kernels) k.feature = crypto::KernelFeature::Coinbase;
       },
       true, "more than one coinbase kernel"},
      {"coinbase spending", [](auto& t) { t.kernels[0].feature = crypto::KernelFeature::Coinbase; }, true,
       "coinbase must not spend inputs"},
      {"coinbase-flagged output", [](auto& t) { t.outputs[0].features = crypto::OutputFeature::Coinbase; }, true,
       "coinbase-flagged output outside a coinbase"},
      // The fee is signed, so the stealth pair goes too (it would fail first); the fee rule passes.
      {"fee at the limit",
       [](auto& t) {
         // The limit is inclusive: this fee passes and is stopped only by the kernel signature,
         // which no longer matches, while one more is out of range.
         t.kernels[0].fee_darks = 9'000'000'000'000'000;
         t.kernels[0].stealth_sig.reset();
         // With binding off, a kernel offset is itself refused, so it must be absent for the row
         // to reach the signature.
         t.kernel_offset.reset();
       },
       false, "invalid kernel excess signature"},
      {"fee above the limit", [](auto& t) { t.kernels[0].fee_darks = 9'000'000'000'000'001; }, true,
       "kernel fee out of range"},
      {"last input without key_sig", [](auto& t) { t.inputs.back().key_sig.reset(); }, true, "binding fields missing"},
      {"kernel offset before the fork", [](auto&) {}, false, "kernel offset before the binding fork"},
      {"stealth signature", [](auto& t) { flip(t.kernels[0].stealth_sig->s); }, true,
       "missing or invalid stealth excess"},
      {"stealth offset", [](auto& t) { t.stealth_offset = test_scalar().to_bytes(); }, true,
       "key balance does not hold"},
      {"stealth offset not canonical", [](auto& t) { t.stealth_offset = all_ff(); }, true, "malformed offset"},
      {"partly bound before the fork skips the key balance",
       [](auto& t) {
         // Without this offset the commitments no longer balance, which is the failure expected.
         // The malformed stealth offset set below goes unreported because a missing key_sig makes
         // the transaction only partly bound.
         t.kernel_offset.reset();
         t.inputs[0].key_sig.reset();
         t.stealth_offset = all_ff();
       },
       false, "transaction does not balance"},
      {"range proof", [](auto& t) { t.outputs[1].range_proof.bytes[300] ^= 1; }, true, "invalid range proof"},
      {"sender signature", [](auto& t) { flip(t.outputs[0].sender_sig.s); }, true, "invalid output sender signature"},
      {"kernel signature", [](auto& t) { flip(t.kernels[0].excess_sig.s); }, true, "invalid kernel excess signature"},
      {"kernel offset not canonical, after every signature",
       [](auto& t) { t.kernel_offset = all_ff(); }, true, "malformed offset"},
      {"kernel offset", [](auto& t) { t.kernel_offset = test_scalar().to_bytes(); }, true,
       "transaction does not balance"},
      {"malformed input commitment", [](auto& t) { t.inputs[0].commit.bytes = all_ff(); }, true,
       "malformed commitment"},
      {"range proof and kernel offset", [](auto& t) {
         t.outputs[1].range_proof.bytes[300] ^= 1;
         t.kernel_offset = all_ff();
       },
       true, "invalid range proof"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Transaction t = s.bound;
    row.mutate(t);
    auto r = t.verify_stateless_rules(devnet_context(), row.binding);
    // Success becomes the text "ok", so one comparison covers valid and refused rows, and a
    // mismatch prints both messages.
    EXPECT_EQ(r ? "ok" : std::string(message(r.error())), row.expected);
  }

  // The unbound transaction is valid before the fork and lacks binding after it.
  EXPECT_TRUE(s.plain.verify_stateless_rules(devnet_context(), false));
  EXPECT_EQ(s.plain.verify_stateless_rules(devnet_context(), true).error(), TxError::BindingFieldsMissing);
  // Proofs are bound to the network tag.
  EXPECT_EQ(s.plain.verify_stateless_rules(types::as_bytes("quintaros:testnet:v8"), false).error(), TxError::InvalidRangeProof);
}

TEST(StatelessRules, InputSignatures) {
  const auto& s = spend();
  const auto& in = s.bound.inputs[0];
  // The order of the inputs need not be that of the coins, so the coin is found by its commitment.
  const Coin& coin = in.commit == s.coins[0].output.commit ? s.coins[0] : s.coins[1];
  // The other coin's key is well formed but wrong, a different case from the key below that does
  // not decode; both must give false.
  const Coin& other = &coin == &s.coins[0] ? s.coins[1] : s.coins[0];
  EXPECT_TRUE(Transaction::verify_input_signature(in, coin.output.output_pk));
  EXPECT_FALSE(Transaction::verify_input_signature(in, other.output.output_pk));
  EXPECT_FALSE(Transaction::verify_input_signature(in, all_ff()));
  EXPECT_TRUE(Transaction::verify_input_key(in, coin.output.output_pk));
  EXPECT_FALSE(Transaction::verify_input_key(in, other.output.output_pk));
  Input no_key = in;
  no_key.input_key.reset();
  EXPECT_FALSE(Transaction::verify_input_key(no_key, coin.output.output_pk));
}

TEST(StatelessRules, OffsetPointUsesH) {
  // An absent offset counts as zero and gives the identity, not an error.
  EXPECT_EQ(*offset_point_h(std::nullopt), crypto::Point::identity());
  const Scalar k = test_scalar();
  EXPECT_EQ(*offset_point_h(k.to_bytes()), crypto::generator_h().mul(k));
  EXPECT_EQ(offset_point_h(all_ff()).error(), TxError::MalformedOffset);
}

// Messages are looked up by number, so an enumerator inserted or moved ahead of one of these three
// shifts it and fails the test.
TEST(TxError, MessagesKeepTheirOrder) {
  EXPECT_EQ(message(static_cast<TxError>(0)), "binding fields missing");
  EXPECT_EQ(message(static_cast<TxError>(14)), "duplicate output commitment");
  EXPECT_EQ(message(static_cast<TxError>(24)), "invalid output sender signature");
}

}  // namespace
}  // namespace quintaros::ledger::tx
