// The batched checks of a block body against the ordered single checks: a batch that
// fails must leave the message of the first failing item, wherever it sits.
#include "ledger/detail/body_batch.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.h"
#include "crypto/rangeproof.h"
#include "ledger/ledger_state.h"

namespace quintaros::ledger {
namespace {

using crypto::Scalar;
using testing::ChainFixture;
using testing::Coin;
using testing::devnet_context;
using testing::kSubsidy;

// A devnet chain past the binding fork and a body of eight bound spends: 17 outputs,
// 9 kernels, 8 inputs, every kind of signature.
struct Wide {
  ChainFixture f;
  BlockBody body;
  uint64_t h = 0;
  Wide() {
    f.mine_to(30);
    h = f.ledger.height + 1;
    std::vector<Transaction> txs;
    for (int i = 0; i < 8; ++i) {
      const Coin c = f.mature_coin(h);
      txs.push_back(f.spend_tx({c}, {c.value - 1000 - 700, 700}, {.kernel_offset = true, .fee = 1000}));
    }
    body = f.next_body(txs);
  }
};

const Wide& wide() {
  static const Wide w;
  return w;
}

std::string apply_error(const BlockBody& body, unsigned workers = 1) {
  LedgerState L = wide().f.ledger;
  auto r = L.apply_block(body, wide().h, kSubsidy, devnet_context(), workers);
  return r ? "ok" : r.error().to_string();
}

// With the stateless checks made ahead, as a reload does on its workers.
std::string apply_error_ahead(const BlockBody& body, bool binding = true) {
  const BodyCryptoVerdict ahead = verify_body_crypto(body, binding, devnet_context());
  LedgerState L = wide().f.ledger;
  auto r = L.apply_block(body, wide().h, kSubsidy, devnet_context(), 1, &ahead);
  return r ? "ok" : r.error().to_string();
}

bool batch_holds(const BlockBody& body, unsigned workers = 1) {
  return detail::verify_body_batch(body, BodyPoints::of(body), wide().f.ledger, true, devnet_context(), workers).holds;
}

Scalar s_of(const crypto::SchnorrSig& sig) { return *Scalar::from_canonical(sig.s); }
void bump(crypto::SchnorrSig& sig, const Scalar& d) { sig.s = (s_of(sig) + d).to_bytes(); }

TEST(BodyBatch, ValidBodyHoldsInTheBatchOnAnyWorkerCount) {
  const auto& w = wide();
  for (unsigned workers : {1u, 4u}) {
    EXPECT_TRUE(batch_holds(w.body, workers));
    EXPECT_EQ(apply_error(w.body, workers), "ok");
  }
  EXPECT_TRUE(verify_body_crypto(w.body, true, devnet_context()).holds);
  EXPECT_EQ(apply_error_ahead(w.body), "ok");
  EXPECT_EQ(apply_error_ahead(w.body, false), "ok");  // made for the other binding state: ignored
}

// One bad item of each kind at the first, a middle and the last position: the batch
// fails and the message is the single check's.
TEST(BodyBatch, OneBadItemAnywhereGivesTheSingleCheckMessage) {
  struct Kind {
    std::string name;
    std::function<size_t(const BlockBody&)> count;
    std::function<void(BlockBody&, size_t)> spoil;
    std::string expected;
  };
  const Scalar one = Scalar::one();
  const std::vector<Kind> kinds = {
      {"kernel signature", [](const BlockBody& b) { return b.kernels.size(); },
       [&](BlockBody& b, size_t i) { bump(b.kernels[i].excess_sig, one); }, "invalid kernel signature"},
      {"range proof", [](const BlockBody& b) { return b.outputs.size(); },
       [](BlockBody& b, size_t i) { b.outputs[i].range_proof.bytes[140] ^= 1; }, "invalid range proof"},
      {"range proof of another network",
       [](const BlockBody& b) { return b.outputs.size(); },
       [](BlockBody& b, size_t i) {
         // A valid proof and its commitment, made under the testnet's context.
         auto p = crypto::rangeproof::prove(5, testing::test_scalar(), types::as_bytes("quintaros:testnet:v8"));
         b.outputs[i].range_proof = p->proof;
         b.outputs[i].commit = p->commitment;
       },
       "invalid range proof"},
      {"sender signature", [](const BlockBody& b) { return b.outputs.size(); },
       [&](BlockBody& b, size_t i) { bump(b.outputs[i].sender_sig, one); }, "invalid output sender signature"},
      {"input signature", [](const BlockBody& b) { return b.inputs.size(); },
       [&](BlockBody& b, size_t i) { bump(b.inputs[i].sig, one); }, "invalid input signature"},
      {"input key signature", [](const BlockBody& b) { return b.inputs.size(); },
       [&](BlockBody& b, size_t i) { bump(*b.inputs[i].key_sig, one); }, "invalid input key signature"},
      {"stealth signature", [](const BlockBody& b) { return b.kernels.size(); },
       [&](BlockBody& b, size_t i) { bump(*b.kernels[i].stealth_sig, one); },
       "binding: missing or invalid stealth excess"},
  };
  const auto& w = wide();
  for (const Kind& k : kinds) {
    const size_t n = k.count(w.body);
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      SCOPED_TRACE(k.name + " at " + std::to_string(at));
      BlockBody b = w.body;
      k.spoil(b, at);
      EXPECT_FALSE(batch_holds(b));
      // A commitment swapped in from elsewhere changes the canonical order; sort again.
      if (k.name == "range proof of another network") b.canonicalise();
      EXPECT_EQ(apply_error(b), k.expected);
      EXPECT_EQ(apply_error(b, 3), k.expected);
      EXPECT_EQ(apply_error_ahead(b), k.expected);
    }
  }
}

TEST(BodyBatch, TwoBadItemsGiveTheFirstInTheLedgersOrder) {
  const auto& w = wide();
  const Scalar one = Scalar::one();
  struct Row {
    std::string name;
    std::function<void(BlockBody&)> spoil;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"last range proof and first input signature",
       [&](BlockBody& b) {
         b.outputs.back().range_proof.bytes[140] ^= 1;
         bump(b.inputs.front().sig, one);
       },
       "invalid range proof"},
      {"last input key signature and first sender signature",
       [&](BlockBody& b) {
         bump(*b.inputs.back().key_sig, one);
         bump(b.outputs.front().sender_sig, one);
       },
       "invalid output sender signature"},
      {"last kernel signature and first range proof",
       [&](BlockBody& b) {
         bump(b.kernels.back().excess_sig, one);
         b.outputs.front().range_proof.bytes[140] ^= 1;
       },
       "invalid kernel signature"},
      // Each kernel signature fails; with equal weights their errors would cancel.
      {"two kernel signatures off by +d and -d",
       [&](BlockBody& b) {
         const Scalar d = testing::test_scalar();
         bump(b.kernels[1].excess_sig, d);
         bump(b.kernels[5].excess_sig, -d);
       },
       "invalid kernel signature"},
      {"an input and a sender signature off by +d and -d (both under B)",
       [&](BlockBody& b) {
         const Scalar d = testing::test_scalar();
         bump(b.outputs[3].sender_sig, d);
         bump(b.inputs[2].sig, -d);
       },
       "invalid output sender signature"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BlockBody b = w.body;
    row.spoil(b);
    EXPECT_FALSE(batch_holds(b));
    EXPECT_EQ(apply_error(b), row.expected);
    EXPECT_EQ(apply_error_ahead(b), row.expected);
  }
}

// Bytes that are no point, or the identity, where the body names a point: each check
// uses the body's points decoded once, and the first failure is still the message of
// the check that decodes that point in the ledger's order.
TEST(BodyBatch, PointsThatDoNotDecodeGiveTheOrderedChecksMessage) {
  types::Bytes32 not_a_point;
  not_a_point.fill(0xff);
  ASSERT_FALSE(crypto::Point::decode(not_a_point));
  struct Row {
    std::string name;
    std::function<size_t(const BlockBody&)> count;
    std::function<void(BlockBody&, size_t)> spoil;
    std::string expected;
  };
  auto outputs = [](const BlockBody& b) { return b.outputs.size(); };
  auto kernels = [](const BlockBody& b) { return b.kernels.size(); };
  auto inputs = [](const BlockBody& b) { return b.inputs.size(); };
  const std::vector<Row> rows = {
      {"output commitment", outputs, [&](BlockBody& b, size_t i) { b.outputs[i].commit.bytes = not_a_point; },
       "malformed output"},
      {"output one-time key", outputs, [&](BlockBody& b, size_t i) { b.outputs[i].output_pk = not_a_point; },
       "malformed output"},
      {"output ephemeral key", outputs, [&](BlockBody& b, size_t i) { b.outputs[i].ephemeral_pk = not_a_point; },
       "invalid output sender signature"},
      {"kernel excess", kernels, [&](BlockBody& b, size_t i) { b.kernels[i].excess.bytes = not_a_point; },
       "invalid kernel"},
      {"kernel excess the identity", kernels, [](BlockBody& b, size_t i) { b.kernels[i].excess.bytes = types::Bytes32{}; },
       "invalid kernel signature"},
      {"stealth excess", kernels, [&](BlockBody& b, size_t i) { b.kernels[i].stealth_excess = not_a_point; },
       "binding: missing or invalid stealth excess"},
      {"input key", inputs, [&](BlockBody& b, size_t i) { b.inputs[i].input_key = not_a_point; },
       "invalid input key signature"},
  };
  const auto& w = wide();
  for (const Row& row : rows) {
    const size_t n = row.count(w.body);
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      SCOPED_TRACE(row.name + " at " + std::to_string(at));
      BlockBody b = w.body;
      row.spoil(b, at);
      b.canonicalise();
      EXPECT_FALSE(batch_holds(b));
      EXPECT_EQ(apply_error(b), row.expected);
      EXPECT_EQ(apply_error(b, 3), row.expected);
      EXPECT_EQ(apply_error_ahead(b), row.expected);
    }
  }
}

// A verdict whose points were decoded from a body of other lengths is not used for them.
TEST(BodyBatch, PointsOfAnotherBodyAreIgnored) {
  const auto& w = wide();
  BodyCryptoVerdict ahead = verify_body_crypto(w.body, true, devnet_context());
  ASSERT_TRUE(ahead.holds);
  BlockBody shorter = w.body;
  shorter.outputs.pop_back();
  auto points = std::make_shared<BodyPoints>(BodyPoints::of(shorter));
  EXPECT_FALSE(points->fits(w.body));
  ahead.points = points;
  LedgerState L = w.f.ledger;
  EXPECT_TRUE(L.apply_block(w.body, w.h, kSubsidy, devnet_context(), 1, &ahead));
}

// Input signatures checked ahead under keys known to the verdict's maker count only when
// the ledger's entry holds that very key.
TEST(BodyBatch, InputsCheckedAheadCountOnlyUnderTheLedgersKey) {
  const auto& w = wide();
  std::vector<std::optional<types::Bytes32>> keys;
  for (const auto& in : w.body.inputs) keys.push_back(w.f.ledger.utxos.get(in.commit.bytes)->output_pk);
  const BodyCryptoVerdict ahead = verify_body_crypto(w.body, true, devnet_context(), 1, keys);
  ASSERT_TRUE(ahead.holds);
  ASSERT_EQ(ahead.input_keys, keys);
  {
    LedgerState L = w.f.ledger;
    EXPECT_TRUE(L.apply_block(w.body, w.h, kSubsidy, devnet_context(), 1, &ahead));
  }
  // A wrong key ahead: its signatures fail there, and the body is checked item by item.
  auto wrong = keys;
  wrong[3] = crypto::mul_base(testing::test_scalar()).encode();
  const BodyCryptoVerdict spoiled = verify_body_crypto(w.body, true, devnet_context(), 1, wrong);
  EXPECT_FALSE(spoiled.holds);
  {
    LedgerState L = w.f.ledger;
    EXPECT_TRUE(L.apply_block(w.body, w.h, kSubsidy, devnet_context(), 1, &spoiled));
  }
  // The ledger's entry under another key than the one the verdict checked: the input's
  // signature is checked again, against the ledger's key, and fails.
  for (size_t at : {size_t{0}, w.body.inputs.size() - 1}) {
    SCOPED_TRACE(at);
    LedgerState L = w.f.ledger;
    const types::Bytes32& c = w.body.inputs[at].commit.bytes;
    UtxoEntry entry = *L.utxos.remove(c);
    entry.output_pk = crypto::mul_base(testing::test_scalar()).encode();
    ASSERT_TRUE(L.utxos.insert(c, entry));
    auto r = L.apply_block(w.body, w.h, kSubsidy, devnet_context(), 1, &ahead);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input signature");
  }
}

// Several bodies in one batch: a bad one makes only its own verdict fail.
TEST(BodyBatch, JointBatchOfBodiesFindsTheFailingOne) {
  const auto& w = wide();
  BlockBody bad = w.body;
  bad.outputs[4].range_proof.bytes[140] ^= 1;
  const std::vector<BodyCryptoRequest> good_only = {{&w.body, true}, {&w.body, true}, {&w.body, true}};
  for (const auto& v : verify_bodies_crypto(good_only, devnet_context())) EXPECT_TRUE(v.holds);
  const std::vector<BodyCryptoRequest> requests = {{&w.body, true}, {&bad, true}, {&w.body, true}};
  const auto verdicts = verify_bodies_crypto(requests, devnet_context());
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_TRUE(verdicts[0].holds);
  EXPECT_FALSE(verdicts[1].holds);
  EXPECT_TRUE(verdicts[2].holds);
  EXPECT_EQ(verdicts[2].stealth_excesses.size(), w.body.kernels.size());
}

}  // namespace
}  // namespace quintaros::ledger
