#include "ledger/ledger_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "chain_fixture.h"
#include "crypto/generators.h"
#include "crypto/ristretto.h"
#include "ledger/state_fingerprint.h"

namespace quintaros::ledger {
namespace {

using crypto::Scalar;
using state_fingerprint::state_fingerprint;
using testing::ChainFixture;
using testing::Coin;
using testing::devnet_context;
using testing::kSubsidy;
using testing::test_scalar;

Bytes32 all_ff() {
  Bytes32 b;
  b.fill(0xff);
  return b;
}
Bytes32 fresh_point() { return crypto::mul_base(test_scalar()).encode(); }

std::string apply_error(LedgerState& L, const BlockBody& body, uint64_t h, uint64_t subsidy = kSubsidy) {
  auto r = L.apply_block(body, h, subsidy, devnet_context());
  return r ? "ok" : r.error().to_string();
}

// A devnet chain at height 24 (past the binding fork, before v3) and a valid body for
// height 25: the coinbase and one bound spend with a kernel offset and a fee.
struct Chain24 {
  ChainFixture f;
  std::vector<Coin> mature;  // spendable at 25
  Coin immature;             // created at 24
  Transaction spend;
  BlockBody body;

  Chain24() {
    f.mine_to(24);
    for (uint64_t i = 0; i < 4; ++i) mature.push_back(f.mature_coin(25));
    immature = f.coinbase_coins.back().coin;
    const Coin& c = mature[0];
    spend = f.spend_tx({c}, {c.value - 1000 - 300, 300}, {.kernel_offset = true, .fee = 1000});
    body = f.next_body({spend});
  }
  BlockBody body_with(const std::vector<Transaction>& txs) const { return f.next_body(txs); }
};

const Chain24& chain24() {
  static const Chain24 c;
  return c;
}

TEST(ApplyBlock, ValidBodyAfterTheBindingForkChangesTheState) {
  const auto& c = chain24();
  LedgerState L = c.f.ledger;
  ASSERT_EQ(apply_error(L, c.body, 25), "ok");
  EXPECT_EQ(L.height, 25u);
  EXPECT_EQ(L.minted, c.f.ledger.minted + kSubsidy);
  EXPECT_EQ(L.burned, c.f.ledger.burned + 1000);  // the subsidy is paid, so the fee burns
  EXPECT_EQ(L.tx_count, c.f.ledger.tx_count + 2);
  EXPECT_EQ(L.kernel_acc.kernel_count, c.f.ledger.kernel_acc.kernel_count + 2);
  EXPECT_FALSE(L.utxos.contains(c.mature[0].output.commit.bytes));
  for (const auto& o : c.body.outputs) {
    const UtxoEntry* e = L.utxos.get(o.commit.bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, (UtxoEntry{o.output_pk, 25, o.features == crypto::OutputFeature::Coinbase}));
  }
  EXPECT_TRUE(utxo::verify_supply_invariant(L.utxos, L.kernel_acc.kernel_sum, L.minted, L.burned));
}

struct Mutation {
  std::string name;
  std::function<void(const Chain24&, BlockBody&, LedgerState&)> mutate;
  std::string expected;
};

void flip(std::array<uint8_t, 32>& b) { b[0] ^= 1; }

TEST(ApplyBlock, FirstFailureInFixedOrder) {
  const auto& c = chain24();
  auto coinbase_kernel = [](BlockBody& b) -> crypto::TxKernel& {
    return *std::find_if(b.kernels.begin(), b.kernels.end(),
                         [](const auto& k) { return k.feature == crypto::KernelFeature::Coinbase; });
  };
  auto plain_kernel = [](BlockBody& b) -> crypto::TxKernel& {
    return *std::find_if(b.kernels.begin(), b.kernels.end(),
                         [](const auto& k) { return k.feature == crypto::KernelFeature::Plain; });
  };
  Bytes32 absent = fresh_point();
  const auto cap = utxo::kSupplyCapDarks;

  const std::vector<Mutation> rows = {
      {"no outputs", [](auto&, auto& b, auto&) { b.outputs.clear(); }, "block contains no transactions"},
      {"no kernels", [](auto&, auto& b, auto&) { b.kernels.clear(); }, "first transaction must be the coinbase"},
      {"outputs out of order", [](auto&, auto& b, auto&) { std::reverse(b.outputs.begin(), b.outputs.end()); },
       "block body is not in canonical order"},
      {"no coinbase kernel",
       [](auto&, auto& b, auto&) {
         std::erase_if(b.kernels, [](const auto& k) { return k.feature == crypto::KernelFeature::Coinbase; });
       },
       "first transaction must be the coinbase"},
      {"two coinbase kernels",
       [&](auto&, auto& b, auto&) {
         b.kernels.push_back(coinbase_kernel(b));
         b.canonicalise();
       },
       "first transaction must be the coinbase"},
      {"reward off by one", [&](auto&, auto& b, auto&) { coinbase_kernel(b).reward_darks += 1; },
       fmt::format("block reward {} does not match consensus schedule {}", kSubsidy + 1, kSubsidy)},
      {"coinbase lock height", [&](auto&, auto& b, auto&) { coinbase_kernel(b).lock_height = 24; },
       "coinbase kernel bound to height 24, block is at 25"},
      {"cap", [&](auto&, auto&, auto& L) { L.minted = cap - kSubsidy + 1; },
       "minting this block would exceed the 90,000,000 TAVRO hard cap"},
      {"fee above the range", [&](auto&, auto& b, auto&) { plain_kernel(b).fee_darks = 9'000'000'000'000'001; },
       "kernel fee out of range"},
      {"reward on a plain kernel", [&](auto&, auto& b, auto&) { plain_kernel(b).reward_darks = 1; }, "invalid kernel"},
      {"kernel signature", [&](auto&, auto& b, auto&) { flip(plain_kernel(b).excess_sig.s); }, "invalid kernel signature"},
      {"kernel locked",
       [](const Chain24& ch, auto& b, auto&) {
         const Coin& m = ch.mature[1];
         b = ch.body_with({ch.f.spend_tx({m}, {m.value}, {.lock_height = 26})});
       },
       "kernel locked until height 26"},
      {"malformed one-time key", [](auto&, auto& b, auto&) { b.outputs[1].output_pk = all_ff(); }, "malformed output"},
      {"range proof", [](auto&, auto& b, auto&) { b.outputs[1].range_proof.bytes[100] ^= 1; }, "invalid range proof"},
      {"sender signature", [](auto&, auto& b, auto&) { flip(b.outputs[2].sender_sig.s); },
       "invalid output sender signature"},
      {"output already unspent",
       [](const Chain24& ch, auto& b, auto&) {
         b.outputs.push_back(ch.mature[2].output);
         b.canonicalise();
       },
       fmt::format("duplicate output commitment {}", to_hex(c.mature[2].output.commit.bytes))},
      {"input twice", [](auto&, auto& b, auto&) { b.inputs.push_back(b.inputs[0]); }, "double spend within block"},
      {"input not unspent", [&](auto&, auto& b, auto&) { b.inputs[0].commit.bytes = absent; },
       fmt::format("input {} does not exist in the UTXO set", to_hex(absent))},
      {"immature coinbase",
       [](const Chain24& ch, auto& b, auto&) {
         const Coin& m = ch.immature;
         b = ch.body_with({ch.f.spend_tx({m}, {m.value}, {})});
       },
       "immature coinbase: created at 24, spend attempted at 25"},
      {"input signature", [](auto&, auto& b, auto&) { flip(b.inputs[0].sig.s); }, "invalid input signature"},
      {"input key signature", [](auto&, auto& b, auto&) { flip(b.inputs[0].key_sig->s); },
       "invalid input key signature"},
      {"input key missing", [](auto&, auto& b, auto&) { b.inputs[0].input_key.reset(); }, "invalid input key signature"},
      {"stealth excess signature", [&](auto&, auto& b, auto&) { flip(plain_kernel(b).stealth_sig->s); },
       "binding: missing or invalid stealth excess"},
      {"stealth offset", [](auto&, auto& b, auto&) { b.stealth_offset = test_scalar().to_bytes(); },
       "binding: key balance does not hold"},
      {"stealth offset not canonical", [](auto&, auto& b, auto&) { b.stealth_offset = all_ff(); },
       "binding: malformed offset"},
      {"kernel offset not canonical", [](auto&, auto& b, auto&) { b.kernel_offset = all_ff(); },
       "binding: malformed offset"},
      {"kernel offset", [](auto&, auto& b, auto&) { b.kernel_offset = test_scalar().to_bytes(); },
       "aggregate block does not balance"},
      {"second coinbase-flagged output",
       [](const Chain24& ch, auto& b, auto&) {
         const Coin& m = ch.mature[1];
         b = ch.body_with({ch.f.spend_tx({m}, {m.value - 5, 5}, {.coinbase_flag = true})});
       },
       "block has 3 coinbase output(s), expected exactly 1"},
      {"coinbase kernel does not open the coinbase output",
       [](const Chain24& ch, auto& b, auto&) {
         const Coin& m = ch.mature[1];
         const Scalar d = test_scalar();
         b = testing::merge({ch.f.coinbase_tx(25, kSubsidy, true, nullptr, d),
                             ch.f.spend_tx({m}, {m.value}, {.excess_shift = Scalar::zero() - d})});
       },
       "coinbase output does not open to the coinbase amount"},
      {"burned total overflows", [](auto&, auto&, auto& L) { L.burned = UINT64_MAX; }, "arithmetic overflow"},
      {"ledger minted more than it holds", [](auto&, auto&, auto& L) { L.minted += 1; },
       "supply: SUPPLY INVARIANT VIOLATED \u2014 coins exist that were never minted"},
      {"malformed commitment in the set", [](auto&, auto&, auto& L) { L.utxos.insert(all_ff(), UtxoEntry{}); },
       "supply: malformed commitment in UTXO set"},
      // Two faults: the earlier step wins.
      {"out of order and no kernels",
       [](auto&, auto& b, auto&) {
         std::reverse(b.outputs.begin(), b.outputs.end());
         b.kernels.clear();
       },
       "first transaction must be the coinbase"},
      {"range proof and kernel signature",
       [&](auto&, auto& b, auto&) {
         b.outputs[0].range_proof.bytes[5] ^= 1;
         flip(plain_kernel(b).excess_sig.s);
       },
       "invalid kernel signature"},
      {"missing input and sender signature",
       [&](auto&, auto& b, auto&) {
         b.inputs[0].commit.bytes = absent;
         flip(b.outputs[2].sender_sig.s);
       },
       "invalid output sender signature"},
      {"input signature and kernel offset",
       [](auto&, auto& b, auto&) {
         flip(b.inputs[0].sig.s);
         b.kernel_offset = test_scalar().to_bytes();
       },
       "invalid input signature"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BlockBody body = c.body;
    LedgerState L = c.f.ledger;
    row.mutate(c, body, L);
    const LedgerState before = L;
    EXPECT_EQ(apply_error(L, body, 25), row.expected);
    EXPECT_EQ(L, before);  // nothing changed (the leaf version is v2 either way here)
  }
}

}  // namespace
}  // namespace quintaros::ledger
