/*
 * Checks how a ledger accepts, refuses and undoes blocks and single transactions, mostly with
 * devnet rules whose forks lie at heights 20 and 40. Fixtures mine a chain, then tests take a
 * valid block body or transaction, break one thing in it or in a copy of the ledger, and compare
 * the error text exactly. The shared chains are built once and stay const, so a test copies the
 * ledger before applying to it. Full application, state-only application and the transaction check
 * are each held to their own order of failures, and refused blocks are expected to leave the state
 * as it was.
 */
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

// Serves as the malformed value for both points and scalars: 32 bytes of 0xff are neither a
// canonical Ristretto encoding nor a scalar below the group order.
types::Bytes32 all_ff() {
  types::Bytes32 b;
  b.fill(0xff);
  return b;
}
// Gives a well-formed encoding, so a row using it fails because the commitment is unknown and not
// because it cannot be decoded.
types::Bytes32 fresh_point() { return crypto::mul_base(test_scalar()).encode(); }

// Folds the result into one string so that success and failure go through the same comparison. The
// ledger is taken by reference and changed on success, which is why callers pass a copy and
// inspect it afterwards.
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

  // The four mature coins have separate jobs. The first is consumed by `spend`, the second is free
  // for rows that build another spend, and the third stays unspent so that its output can be
  // offered again as a duplicate.
  Chain24() {
    f.mine_to(24);
    for (uint64_t i = 0; i < 4; ++i) mature.push_back(f.mature_coin(25));
    // The newest coinbase was made at height 24. With a devnet maturity of 10 it can be spent from
    // 34, so a spend at 25 is refused.
    immature = f.coinbase_coins.back().coin;
    const Coin& c = mature[0];
    // The amounts add up to the input: (value - 1300) + 300 + 1000 fee = value.
    spend = f.spend_tx({c}, {c.value - 1000 - 300, 300}, {.kernel_offset = true, .fee = 1000});
    body = f.next_body({spend});
  }
  // Builds a whole new body for height 25 on the same chain, coinbase included. Rows use it when
  // the changed transaction has to be validly signed instead of being altered after signing.
  BlockBody body_with(const std::vector<Transaction>& txs) const { return f.next_body(txs); }
};

// Built on first use and shared by the tests that ask for it. It is const, so a test needing a
// different ledger or body must work on its own copy.
const Chain24& chain24() {
  static const Chain24 c;
  return c;
}

TEST(LedgerState, NetworkParametersAndLeafVersions) {
  struct Row {
    types::NetworkId network;
    uint64_t maturity, binding_fork, v3_fork;
    std::vector<std::pair<uint64_t, bool>> leaf_v3_at;
  };
  // Each row lists heights on both sides of the v3 fork. Testnet shows the special case: its fork
  // height is 0, yet height 0 still uses the old leaf version and v3 starts at 1.
  const std::vector<Row> rows = {
      {types::NetworkId::Mainnet, 1440, 500000, 720000, {{0, false}, {719999, false}, {720000, true}}},
      {types::NetworkId::Testnet, 60, 0, 0, {{0, false}, {1, true}}},
      {types::NetworkId::Devnet, 10, 20, 40, {{0, false}, {39, false}, {40, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(types::name(row.network));
    const LedgerState L = LedgerState::for_network(row.network);
    EXPECT_EQ(L.coinbase_maturity, row.maturity);
    EXPECT_EQ(L.binding_fork_height, row.binding_fork);
    EXPECT_EQ(L.v3_fork_height, row.v3_fork);
    // Adding the counters up checks them in one go, since a sum of small unsigned values is zero
    // just when each of them is.
    EXPECT_EQ(L.minted + L.burned + L.height + L.tx_count + L.kernel_acc.kernel_count, 0u);
    EXPECT_EQ(L.kernel_acc.kernel_sum, types::Bytes32{});
    EXPECT_TRUE(L.utxos.empty());
    EXPECT_FALSE(L.utxos.leaf_v3());
    for (const auto& [h, v3] : row.leaf_v3_at) {
      SCOPED_TRACE(h);
      EXPECT_EQ(L.leaf_v3_at(h), v3);
    }
  }
}

TEST(ApplyBlock, ValidBodyAfterTheBindingForkChangesTheState) {
  const auto& c = chain24();
  // Apply to a copy, so that the shared chain stays at 24 and its old totals can be compared with
  // the new ones below.
  LedgerState L = c.f.ledger;
  ASSERT_EQ(apply_error(L, c.body, 25), "ok");
  EXPECT_EQ(L.height, 25u);
  EXPECT_EQ(L.minted, c.f.ledger.minted + kSubsidy);
  EXPECT_EQ(L.burned, c.f.ledger.burned + 1000);  // the subsidy is paid, so the fee burns
  // Two transactions went in, the coinbase and the spend, and each brought one kernel, so both
  // counters rise by 2.
  EXPECT_EQ(L.tx_count, c.f.ledger.tx_count + 2);
  EXPECT_EQ(L.kernel_acc.kernel_count, c.f.ledger.kernel_acc.kernel_count + 2);
  EXPECT_FALSE(L.utxos.contains(c.mature[0].output.commit.bytes));
  // Each output of the body must be stored under its commitment with its one-time key, the height
  // of this block and the coinbase flag. Maturity is later judged from that height and flag.
  for (const auto& o : c.body.outputs) {
    const UtxoEntry* e = L.utxos.get(o.commit.bytes);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, (UtxoEntry{o.output_pk, 25, o.features == crypto::OutputFeature::Coinbase}));
  }
  // Ties the totals to the set itself: the unspent commitments must agree with the kernel sum and
  // with minted minus burned.
  EXPECT_TRUE(utxo::verify_supply_invariant(L.utxos, L.kernel_acc.kernel_sum, L.minted, L.burned));
}

// `mutate` may change the body, the ledger or both, and gets the shared chain for coins and
// transaction building. `expected` is the full error text, so a reworded message breaks the row.
struct Mutation {
  std::string name;
  std::function<void(const Chain24&, BlockBody&, LedgerState&)> mutate;
  std::string expected;
};

// Changes a single bit, which is enough to make a signature fail while the field keeps its size
// and position.
void flip(std::array<uint8_t, 32>& b) { b[0] ^= 1; }

// Pins which error is reported, not just that there is one. Several rows carry more than one
// fault: changing a fee after signing also spoils the kernel signature, yet the fee range must be
// named because it is checked earlier. Moving a check in `apply_block` therefore shows up here.
TEST(ApplyBlock, FirstFailureInFixedOrder) {
  const auto& c = chain24();
  // Looks the kernel up by feature, because its position after sorting is not fixed. The iterator
  // is dereferenced unchecked, so the body must still hold a coinbase kernel. The reference ends
  // with any change that reallocates the vector.
  auto coinbase_kernel = [](BlockBody& b) -> crypto::TxKernel& {
    return *std::find_if(b.kernels.begin(), b.kernels.end(),
                         [](const auto& k) { return k.feature == crypto::KernelFeature::Coinbase; });
  };
  auto plain_kernel = [](BlockBody& b) -> crypto::TxKernel& {
    return *std::find_if(b.kernels.begin(), b.kernels.end(),
                         [](const auto& k) { return k.feature == crypto::KernelFeature::Plain; });
  };
  types::Bytes32 absent = fresh_point();
  // The cap row sets minted to cap - kSubsidy + 1, so adding one subsidy gives cap + 1, the
  // smallest excess.
  const auto cap = utxo::kSupplyCapDarks;

  const std::vector<Mutation> rows = {
      {"no outputs", [](auto&, auto& b, auto&) { b.outputs.clear(); }, "block contains no transactions"},
      {"no kernels", [](auto&, auto& b, auto&) { b.kernels.clear(); }, "first transaction must be the coinbase"},
      {"outputs out of order", [](auto&, auto& b, auto&) { std::reverse(b.outputs.begin(), b.outputs.end()); },
       "block body is not in canonical order"},
      {"no coinbase kernel",
       [](auto&, auto& b, auto&) {
         // Erasing keeps the remaining kernels in their relative order, so the missing coinbase is
         // the only fault.
         std::erase_if(b.kernels, [](const auto& k) { return k.feature == crypto::KernelFeature::Coinbase; });
       },
       "first transaction must be the coinbase"},
      {"two coinbase kernels",
       [&](auto&, auto& b, auto&) {
         // The argument refers to an element of the same vector, which `push_back` has to copy
         // correctly even when it reallocates.
         b.kernels.push_back(coinbase_kernel(b));
         // Sorts again, so that the extra kernel does not also put the body out of canonical
         // order.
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
         // The spend is built with the lock height from the start, so its signature matches. 26 is
         // the first height too late for a block at 25.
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
         // This coin is not an input of the body, so its commitment is still unspent when the copy
         // of its output arrives.
         b.outputs.push_back(ch.mature[2].output);
         b.canonicalise();
       },
       fmt::format("duplicate output commitment {}", types::to_hex(c.mature[2].output.commit.bytes))},
      {"input twice", [](auto&, auto& b, auto&) { b.inputs.push_back(b.inputs[0]); }, "double spend within block"},
      {"input not unspent", [&](auto&, auto& b, auto&) { b.inputs[0].commit.bytes = absent; },
       fmt::format("input {} does not exist in the UTXO set", types::to_hex(absent))},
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
         // The flag lands on both outputs of the spend, 5 and the rest. Together with the real
         // coinbase output that makes the 3 in the message.
         const Coin& m = ch.mature[1];
         b = ch.body_with({ch.f.spend_tx({m}, {m.value - 5, 5}, {.coinbase_flag = true})});
       },
       "block has 3 coinbase output(s), expected exactly 1"},
      {"coinbase kernel does not open the coinbase output",
       [](const Chain24& ch, auto& b, auto&) {
         const Coin& m = ch.mature[1];
         // The coinbase excess is moved by d and the spend's excess by -d. The shifts cancel, so
         // the block as a whole still balances, and only the separate check of the coinbase output
         // against its kernel can notice.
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
         // Both the order and the coinbase are wrong here; the coinbase check comes first.
         std::reverse(b.outputs.begin(), b.outputs.end());
         b.kernels.clear();
       },
       "first transaction must be the coinbase"},
      {"range proof and kernel signature",
       [&](auto&, auto& b, auto&) {
         // Kernel signatures are checked before range proofs, so the later fault hides the damaged
         // proof.
         b.outputs[0].range_proof.bytes[5] ^= 1;
         flip(plain_kernel(b).excess_sig.s);
       },
       "invalid kernel signature"},
      {"missing input and sender signature",
       [&](auto&, auto& b, auto&) {
         // Output checks run before inputs are looked up in the set, so the absent input is not
         // reached.
         b.inputs[0].commit.bytes = absent;
         flip(b.outputs[2].sender_sig.s);
       },
       "invalid output sender signature"},
      {"input signature and kernel offset",
       [](auto&, auto& b, auto&) {
         // Input signatures come before the overall balance, which the foreign offset would also
         // break.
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
    // Taken after the mutation, because some rows alter the ledger itself. The comparison is then
    // about what `apply_block` did and not about what the row set up.
    const LedgerState before = L;
    EXPECT_EQ(apply_error(L, body, 25), row.expected);
    EXPECT_EQ(L, before);  // nothing changed (the leaf version is v2 either way here)
  }
}

// ---- Fork boundaries: binding fork 20, v3 fork 40 on devnet. ----

// Chains at 18 and 19, so that the next block is at 19 (below the binding fork) or 20 (at it).
const ChainFixture& chain_at(uint64_t h) {
  // Both chains are built on the first call, whichever height is asked for, and the second
  // continues a copy of the first. Any argument other than 18 returns the chain at 19, so callers
  // must pass just those two.
  static const ChainFixture c18 = [] {
    ChainFixture f;
    f.mine_to(18);
    return f;
  }();
  static const ChainFixture c19 = [] {
    ChainFixture f = c18;
    f.mine();
    return f;
  }();
  return h == 18 ? c18 : c19;
}

// `build` makes a body for the block after the given chain, spending the given coin. The same
// recipe runs once at each height, and the two strings say what must come of it.
struct ForkRow {
  std::string name;
  std::function<BlockBody(const ChainFixture&, const Coin&)> build;
  std::string at_19, at_20;
};

TEST(ApplyBlock, BindingForkBoundary) {
  const std::vector<ForkRow> rows = {
      {"bound spend", [](const auto& f, const Coin& m) { return f.next_body({f.spend_tx({m}, {m.value}, {})}); }, "ok",
       "ok"},
      {"unbound spend",
       [](const auto& f, const Coin& m) { return f.next_body({f.spend_tx({m}, {m.value}, {.bind = false})}); }, "ok",
       "invalid input key signature"},
      {"broken input key signature",
       [](const auto& f, const Coin& m) {
         // The signature is damaged after the body is built. Below the fork the binding fields are
         // not used, so the block still passes at 19; at 20 they count and it fails.
         BlockBody b = f.next_body({f.spend_tx({m}, {m.value}, {})});
         flip(b.inputs[0].key_sig->s);
         return b;
       },
       "ok", "invalid input key signature"},
      {"broken stealth offset",
       [](const auto& f, const Coin& m) {
         BlockBody b = f.next_body({f.spend_tx({m}, {m.value}, {})});
         b.stealth_offset = all_ff();
         return b;
       },
       "ok", "binding: malformed offset"},
      // Below the fork the offset is dropped with the other binding fields, so the excess is short of it.
      {"kernel offset",
       [](const auto& f, const Coin& m) {
         return f.next_body({f.spend_tx({m}, {m.value}, {.kernel_offset = true})});
       },
       "aggregate block does not balance", "ok"},
      // The block balances, but the coinbase kernel's excess is not the coinbase output's blind.
      {"coinbase kernel shifted",
       [](const auto& f, const Coin& m) {
         // The next height decides whether both transactions are bound, so the body suits its side
         // of the fork and the cancelling shifts are the only irregularity.
         const uint64_t h = f.ledger.height + 1;
         const Scalar d = test_scalar();
         return testing::merge({f.coinbase_tx(h, kSubsidy, h >= 20, nullptr, d),
                                f.spend_tx({m}, {m.value}, {.bind = h >= 20, .excess_shift = Scalar::zero() - d})});
       },
       "ok", "coinbase output does not open to the coinbase amount"},
      {"fee above the range",
       [](const auto& f, const Coin& m) {
         // A transaction this expensive cannot pay for itself; the fee is checked first only from the fork.
         BlockBody b = f.next_body({f.spend_tx({m}, {m.value - 5}, {.fee = 5})});
         for (auto& k : b.kernels) {
           if (k.feature == crypto::KernelFeature::Plain) k.fee_darks = 9'000'000'000'000'001;
         }
         return b;
       },
       "invalid kernel signature", "kernel fee out of range"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (uint64_t h : {19u, 20u}) {
      SCOPED_TRACE(h);
      // The chains are const, and picking a coin needs a fixture that can be changed, hence the
      // copy.
      ChainFixture f = chain_at(h - 1);
      const Coin m = f.mature_coin(h);
      const BlockBody body = row.build(f, m);
      const BlockBody given = body;
      LedgerState L = f.ledger;
      EXPECT_EQ(apply_error(L, body, h), h == 19 ? row.at_19 : row.at_20);
      EXPECT_EQ(body, given);  // the caller's body is never stripped
    }
  }
}

TEST(ApplyBlock, V3ForkLimitsAndLeafVersion) {
  ChainFixture f;
  // One chain stops at 38 and its copy at 39, so the next blocks fall at 39, still under the old
  // limits, and at 40, the first under v3.
  f.mine_to(38);
  ChainFixture at39 = f;
  at39.mine();
  for (uint64_t h : {39u, 40u}) {
    SCOPED_TRACE(h);
    const ChainFixture& base = h == 39 ? f : at39;
    // 601 outputs: the limit check comes before any output is decoded.
    BlockBody many = base.next_body({});
    for (int i = 0; i < 600; ++i) {
      crypto::Output o = many.outputs[0];
      o.features = crypto::OutputFeature::Plain;
      o.commit.bytes = fresh_point();
      o.commit.bytes[31] |= 0x80;  // not a canonical encoding
      many.outputs.push_back(o);
    }
    many.canonicalise();
    LedgerState L = base.ledger;
    EXPECT_EQ(apply_error(L, many, h), h == 39 ? "malformed output" : "block exceeds aggregate size limits");

    BlockBody big_payload = base.next_body({});
    // Growing the payload after signing also spoils the sender signature. At 39 that is the
    // failure seen; at 40 the size limit is tested earlier and is reported instead.
    big_payload.outputs[0].payload.resize(257);
    L = base.ledger;
    EXPECT_EQ(apply_error(L, big_payload, h),
              h == 39 ? "invalid output sender signature" : "block exceeds aggregate size limits");
  }
  // The leaf version follows the block's height once the limits pass, even for a block
  // that fails later; everything else stays.
  BlockBody bad_sig = at39.next_body({});
  flip(bad_sig.outputs[0].sender_sig.s);
  LedgerState L = at39.ledger;
  EXPECT_EQ(apply_error(L, bad_sig, 40), "invalid output sender signature");
  EXPECT_TRUE(L.utxos.leaf_v3());
  // Despite its name, the argument is the value `leaf_v3()` takes, so false puts back the old
  // version. With that one difference undone, comparing the whole ledger shows that the refused
  // block changed nothing else.
  L.utxos.set_leaf_v2(false);
  EXPECT_EQ(L, at39.ledger);

  at39.mine();
  EXPECT_TRUE(at39.ledger.utxos.leaf_v3());
  // The root must follow the version in force, and the two versions must give different roots for
  // the same set, or a mix-up would go unseen.
  EXPECT_EQ(at39.ledger.utxo_root(), at39.ledger.utxos.root_with(true));
  EXPECT_NE(at39.ledger.utxo_root(), at39.ledger.utxos.root_with(false));
}

// apply + rewind is the identity on the whole state, at every height around both forks,
// and several blocks rewind newest first.
TEST(Rewind, RestoresTheStateExactlyAcrossForks) {
  ChainFixture f;
  f.mine_to(17);
  std::vector<std::pair<LedgerState, StateUndo>> history;
  // Runs 24 blocks, from two below the binding fork to one above the v3 fork.
  for (uint64_t h = 18; h <= 41; ++h) {
    SCOPED_TRACE(h);
    std::vector<Transaction> txs;
    // Only the blocks just below and at each fork carry a spend, so undo has to restore spent
    // entries there; the others hold the coinbase alone.
    if (h == 19 || h == 20 || h == 39 || h == 40) {
      const Coin m = f.mature_coin(h);
      // (value - 11) + 1 + 10 fee = value. Binding and the kernel offset are switched on from 20,
      // since below that an offset would leave the block unbalanced.
      txs.push_back(f.spend_tx({m}, {m.value - 10 - 1, 1}, {.bind = h >= 20, .kernel_offset = h >= 20, .fee = 10}));
    }
    const BlockBody body = f.next_body(txs);
    const LedgerState before = f.ledger;
    const auto fingerprint = state_fingerprint(before);
    // The record must be taken before applying, while the entries about to be spent can still be
    // read from the set.
    auto undo = f.ledger.capture_undo(body);
    ASSERT_TRUE(undo);
    ASSERT_EQ(apply_error(f.ledger, body, h), "ok");
    const LedgerState after = f.ledger;
    // Without this, a fingerprint that ignored the change would pass the equality test after the
    // rewind.
    EXPECT_NE(state_fingerprint(after), fingerprint);
    EXPECT_EQ(after.utxos.leaf_v3(), h >= 40);

    f.ledger.rewind(*undo);
    EXPECT_EQ(f.ledger, before);
    EXPECT_EQ(state_fingerprint(f.ledger), fingerprint);
    EXPECT_EQ(f.ledger.utxo_root(), before.utxo_root());

    // Applying the same body again shows that the rewound ledger is usable, and moves the chain on
    // for the next round.
    ASSERT_EQ(apply_error(f.ledger, body, h), "ok");
    EXPECT_EQ(f.ledger, after);
    history.emplace_back(before, *undo);
  }
  // Each record fits only the state right after its own block, so the newest must go first. Every
  // step is compared with the state saved before that block.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    f.ledger.rewind(it->second);
    EXPECT_EQ(f.ledger, it->first);
  }
}

// ---- Maturity, subsidy, fee burn and the cap. ----

TEST(ApplyBlock, CoinbaseMaturity) {
  const auto& c = chain24();
  // 15 + 10 = 25, so that coin is spendable in this block; 16 + 10 = 26 is one block short.
  for (uint64_t created : {15u, 16u}) {
    SCOPED_TRACE(created);
    auto it = std::find_if(c.f.coinbase_coins.begin(), c.f.coinbase_coins.end(),
                           [&](const auto& m) { return m.height == created; });
    ASSERT_NE(it, c.f.coinbase_coins.end());
    LedgerState L = c.f.ledger;
    EXPECT_EQ(apply_error(L, c.body_with({c.f.spend_tx({it->coin}, {it->coin.value}, {})}), 25),
              created == 15 ? "ok" : "immature coinbase: created at 16, spend attempted at 25");
  }
}

TEST(ApplyBlock, FeesBurnOnlyWhileTheSubsidyIsPaid) {
  const auto& c = chain24();
  // Subsidy exhausted: the coinbase claims the fees, nothing is minted or burned.
  LedgerState L = c.f.ledger;
  // With a subsidy of 0 the coinbase may claim just the fee of 1000. Those coins move from the
  // spender to the coinbase, so neither total changes.
  ASSERT_EQ(apply_error(L, c.f.next_body({c.spend}, 0), 25, 0), "ok");
  EXPECT_EQ(L.minted, c.f.ledger.minted);
  EXPECT_EQ(L.burned, c.f.ledger.burned);
  EXPECT_TRUE(utxo::verify_supply_invariant(L.utxos, L.kernel_acc.kernel_sum, L.minted, L.burned));

  // With the subsidy exhausted, a coinbase claiming a subsidy is refused.
  L = c.f.ledger;
  // This body's coinbase claims the full subsidy, but at subsidy 0 the permitted reward is 0 +
  // 1000 in fees, which is the 1000 in the message.
  EXPECT_EQ(apply_error(L, c.body, 25, 0),
            fmt::format("block reward {} does not match consensus schedule 1000", kSubsidy));
}

TEST(ApplyBlock, SupplyCapIsReachedExactly) {
  // A consistent ledger whose minted and burned totals cancel: the equation holds.
  ChainFixture f;
  // The set is empty, so minted minus burned must be 0. Giving both the same value reaches the
  // edge of the cap without mining that far.
  f.ledger.minted = utxo::kSupplyCapDarks - 1;
  f.ledger.burned = utxo::kSupplyCapDarks - 1;
  {
    LedgerState L = f.ledger;
    // (cap - 1) + 2 = cap + 1 is refused, while the subsidy of 1 mined next lands on the cap and
    // is accepted.
    EXPECT_EQ(apply_error(L, f.next_body({}, 2), 1, 2), "minting this block would exceed the 90,000,000 TAVRO hard cap");
  }
  f.mine({}, 1);
  EXPECT_EQ(f.ledger.minted, utxo::kSupplyCapDarks);
  LedgerState L = f.ledger;
  // At the cap even a subsidy of 1 is too much.
  EXPECT_EQ(apply_error(L, f.next_body({}, 1), 2, 1), "minting this block would exceed the 90,000,000 TAVRO hard cap");
  // Minted + subsidy overflowing 64 bits is the same refusal, not a wrap.
  L.minted = UINT64_MAX;
  EXPECT_EQ(apply_error(L, f.next_body({}, 1), 2, 1), "minting this block would exceed the 90,000,000 TAVRO hard cap");
}

TEST(ApplyBlock, KernelLockHeightIsInclusive) {
  const auto& c = chain24();
  const Coin& m = c.mature[1];
  LedgerState L = c.f.ledger;
  // Lock height 25 is accepted in block 25; the refusal for 26 is covered in the failure table
  // above.
  EXPECT_EQ(apply_error(L, c.body_with({c.f.spend_tx({m}, {m.value}, {.lock_height = 25})}), 25), "ok");
}

// ---- Trusted application. ----

TEST(ApplyBlockStateOnly, MatchesFullApplicationAndRewinds) {
  const auto& c = chain24();
  LedgerState full = c.f.ledger, trusted = c.f.ledger;
  ASSERT_EQ(apply_error(full, c.body, 25), "ok");
  auto undo = trusted.capture_undo(c.body);
  ASSERT_TRUE(undo);
  // Takes no network context, unlike the full path, but must end in an identical ledger. The undo
  // record taken beforehand has to work for it too.
  ASSERT_TRUE(trusted.apply_block_state_only(c.body, 25, kSubsidy));
  EXPECT_EQ(trusted, full);
  trusted.rewind(*undo);
  EXPECT_EQ(trusted, c.f.ledger);

  // No proof or signature is looked at.
  BlockBody broken = c.body;
  flip(broken.kernels[0].excess_sig.s);
  broken.outputs[0].range_proof.bytes[7] ^= 1;
  trusted = c.f.ledger;
  EXPECT_TRUE(trusted.apply_block_state_only(broken, 25, kSubsidy));
}

// The order and wording differ from full application: a body without kernels is reported here as
// having no transactions, not as lacking a coinbase. Rows that add elements do not sort the body
// again, and the error expected is still the duplicate or the coinbase.
TEST(ApplyBlockStateOnly, Refusals) {
  const auto& c = chain24();
  const types::Bytes32 absent = fresh_point();
  const std::vector<Mutation> rows = {
      {"no kernels", [](auto&, auto& b, auto&) { b.kernels.clear(); }, "block contains no transactions"},
      {"no outputs", [](auto&, auto& b, auto&) { b.outputs.clear(); }, "block contains no transactions"},
      {"two coinbase kernels",
       [](auto&, auto& b, auto&) {
         // The first kernel is copied, turned into a coinbase kernel and copied once more. With
         // the body's own that makes three, whichever kernel happened to be first.
         b.kernels.push_back(b.kernels[0]);
         b.kernels.back().feature = crypto::KernelFeature::Coinbase;
         b.kernels.push_back(b.kernels.back());
       },
       "first transaction must be the coinbase"},
      {"cap", [](auto&, auto&, auto& L) { L.minted = utxo::kSupplyCapDarks; },
       "minting this block would exceed the 90,000,000 TAVRO hard cap"},
      {"input twice", [](auto&, auto& b, auto&) { b.inputs.push_back(b.inputs[0]); }, "double spend within block"},
      {"input not unspent", [&](auto&, auto& b, auto&) { b.inputs[0].commit.bytes = absent; },
       fmt::format("input {} does not exist in the UTXO set", types::to_hex(absent))},
      // Keeping the older entry while the undo lists the commitment as created would let a
      // rewind delete an output that is still unspent.
      {"output repeats an unspent commitment", [](const Chain24& ch, auto& b, auto&) { b.outputs.push_back(ch.mature[2].output); },
       fmt::format("duplicate output commitment {}", types::to_hex(c.mature[2].output.commit.bytes))},
      {"output twice in the body", [](auto&, auto& b, auto&) { b.outputs.push_back(b.outputs[1]); },
       fmt::format("duplicate output commitment {}", types::to_hex(c.body.outputs[1].commit.bytes))},
      {"malformed excess", [](auto&, auto& b, auto&) { b.kernels[0].excess.bytes = all_ff(); }, "malformed kernel excess"},
      {"kernel offset not canonical", [](auto&, auto& b, auto&) { b.kernel_offset = all_ff(); }, "binding: malformed offset"},
      {"burned overflows", [](auto&, auto&, auto& L) { L.burned = UINT64_MAX; }, "arithmetic overflow"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BlockBody body = c.body;
    LedgerState L = c.f.ledger;
    row.mutate(c, body, L);
    const LedgerState before = L;
    auto r = L.apply_block_state_only(body, 25, kSubsidy);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), row.expected);
    // Must hold for late failures too, such as the burned total overflowing, so no entry may be
    // left half applied.
    EXPECT_EQ(L, before);
  }
}

TEST(ApplyBlockStateOnly, RepeatedCommitmentNoLongerLosesTheOlderOutput) {
  const auto& c = chain24();
  BlockBody body = c.body;
  body.outputs.push_back(c.mature[2].output);
  LedgerState L = c.f.ledger;
  ASSERT_TRUE(L.capture_undo(body));  // the caller's record would list it as created
  ASSERT_FALSE(L.apply_block_state_only(body, 25, kSubsidy));
  EXPECT_TRUE(L.utxos.contains(c.mature[2].output.commit.bytes));
}

TEST(ApplyBlockStateOnly, KernelOffsetCountsFromTheBindingFork) {
  const ChainFixture& f = chain_at(18);
  ChainFixture g = f;
  const Coin m = g.mature_coin(19);
  // The offset is requested although the block is for 19. Full application would find such a body
  // unbalanced, but the state-only path does not test the balance, so one body serves both
  // heights.
  const BlockBody body = g.next_body({g.spend_tx({m}, {m.value}, {.kernel_offset = true})});
  LedgerState L = g.ledger;
  ASSERT_TRUE(L.apply_block_state_only(body, 19, kSubsidy));
  // Below the fork only the excesses are summed.
  utxo::KernelAccumulator acc = g.ledger.kernel_acc;
  for (const auto& k : body.kernels) ASSERT_TRUE(acc.add(k.excess.bytes));
  EXPECT_EQ(L.kernel_acc, acc);
  // Starts again from the same ledger at 18 and passes 20. The height argument alone selects the
  // fork rules.
  L = g.ledger;
  ASSERT_TRUE(L.apply_block_state_only(body, 20, kSubsidy));
  // `acc` already holds the excesses, so the result at 20 may differ from the one at 19 by this
  // single offset point.
  ASSERT_TRUE(acc.add_offset(*tx::offset_point_h(body.kernel_offset)));
  EXPECT_EQ(L.kernel_acc, acc);
}

// ---- Transactions against the ledger. ----

struct TxRow {
  std::string name;
  std::function<Transaction(const Chain24&)> build;
  // The height the transaction is judged at, while the ledger stays at 24. It selects the fork
  // rules and also counts for maturity, so rows at 19 need a coin made at 9 or earlier.
  uint64_t height;
  std::string expected;
};

TEST(CheckTxState, FirstFailureInFixedOrder) {
  // Spends the coinbase output made at height `created`.
  const auto spend_coinbase_of = [](uint64_t created) {
    // `created` is captured by value, because the returned function runs after this one has ended.
    // The search result is used unchecked, so a coinbase of that height must exist in the chain.
    return [created](const Chain24& ch) {
      const Coin m = std::find_if(ch.f.coinbase_coins.begin(), ch.f.coinbase_coins.end(),
                                  [&](const auto& c) { return c.height == created; })->coin;
      return ch.f.spend_tx({m}, {m.value}, {});
    };
  };
  // Over the payload limit that applies from v3 on.
  const auto big_payload = [](const Chain24& ch) {
    Transaction t = ch.spend;
    // The sender signature no longer fits the longer payload, but this check does not look at it.
    // That is why the row at 39 expects ok, where a block with the same change is refused.
    t.outputs[0].payload.resize(257);
    return t;
  };
  const std::vector<TxRow> rows = {
      {"valid", [](const Chain24& ch) { return ch.spend; }, 25, "ok"},
      {"coinbase", [](const Chain24& ch) { return ch.f.coinbase_tx(25, kSubsidy, true); }, 25,
       "coinbase transaction offered to the mempool"},
      {"payload at v3", big_payload, 40, "block exceeds aggregate size limits"},
      {"payload before v3", big_payload, 39, "ok"},
      {"input twice",
       [](const Chain24& ch) {
         Transaction t = ch.spend;
         t.inputs.push_back(t.inputs[0]);
         return t;
       },
       25, "double spend within block"},
      {"mature at exactly the boundary", spend_coinbase_of(15), 25, "ok"},
      {"immature", spend_coinbase_of(16), 25, "immature coinbase: created at 16, spend attempted at 25"},
      {"input signature",
       [](const Chain24& ch) {
         Transaction t = ch.spend;
         flip(t.inputs[0].sig.s);
         return t;
       },
       25, "invalid input signature"},
      {"unbound after the fork",
       [](const Chain24& ch) { return ch.f.spend_tx({ch.mature[1]}, {ch.mature[1].value}, {.bind = false}); }, 25,
       "invalid input key signature"},
      {"fully bound before the fork is checked",
       [](const Chain24& ch) {
         // Below the fork, a transaction that carries all its binding fields still has its key
         // signatures checked, so a damaged one is refused even at 19.
         Transaction t = ch.spend;
         flip(t.inputs[0].key_sig->s);
         return t;
       },
       19, "invalid input key signature"},
      {"partly bound before the fork is not",
       [](const Chain24& ch) {
         Transaction t = ch.spend;
         flip(t.inputs[0].key_sig->s);
         // Without the stealth signature the transaction no longer counts as fully bound, so below
         // the fork the damaged key signature is passed over.
         t.kernels[0].stealth_sig.reset();
         return t;
       },
       19, "ok"},
      {"output already unspent",
       [](const Chain24& ch) {
         Transaction t = ch.spend;
         t.outputs.push_back(ch.mature[2].output);
         return t;
       },
       25, fmt::format("duplicate output commitment {}", types::to_hex(chain24().mature[2].output.commit.bytes))},
      {"coinbase and a bad input: the coinbase wins",
       [](const Chain24& ch) {
         Transaction t = ch.spend;
         t.kernels[0].feature = crypto::KernelFeature::Coinbase;
         flip(t.inputs[0].sig.s);
         return t;
       },
       25, "coinbase transaction offered to the mempool"},
  };
  const auto& c = chain24();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = c.f.ledger.check_tx_state(row.build(c), row.height);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), row.expected);
  }
}

// Mainnet parameters at their boundaries, through the admission check (it reads the
// ledger's maturity and binding fork but no range proof, so devnet outputs serve).
TEST(CheckTxState, MainnetMaturityAndBindingBoundaries) {
  ChainFixture f;
  std::vector<Coin> coins;
  f.coinbase_tx(1, 1000, false, &coins);
  const Coin& coin = coins[0];
  LedgerState L = LedgerState::for_network(types::NetworkId::Mainnet);
  // Entered by hand as a coinbase made at 100, which avoids mining a long chain. With a maturity
  // of 1440 it can be spent from 1540.
  ASSERT_TRUE(L.utxos.insert(coin.output.commit.bytes, UtxoEntry{coin.output.output_pk, 100, true}));

  const Transaction bound = f.spend_tx({coin}, {coin.value}, {});
  Transaction broken_key = bound;
  flip(broken_key.inputs[0].key_sig->s);
  Transaction partly_bound = broken_key;  // no longer fully bound: the key signature is skipped below the fork
  partly_bound.kernels[0].stealth_sig.reset();

  struct Row {
    std::string name;
    // A reference, so the transactions must outlive the table; they are locals of the same test.
    const Transaction& tx;
    uint64_t height;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"one block before maturity", bound, 1539, "immature coinbase: created at 100, spend attempted at 1539"},
      {"mature", bound, 1540, "ok"},
      {"fully bound before the fork", broken_key, 1540, "invalid input key signature"},
      {"partly bound just below the fork", partly_bound, 499999, "ok"},
      {"partly bound at the fork", partly_bound, 500000, "invalid input key signature"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = L.check_tx_state(row.tx, row.height);
    EXPECT_EQ(r ? "ok" : r.error().to_string(), row.expected);
  }
}

// The check comes in two halves: `input_keys` needs the ledger to find the key of each spent
// output, and `verify_input_signatures` then works from the inputs and those keys alone. The keys
// must be in the order of the inputs.
TEST(CheckTxState, InputKeysSplitCheck) {
  const auto& c = chain24();
  auto keys = c.f.ledger.input_keys(c.spend);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0], c.mature[0].output.output_pk);
  EXPECT_TRUE(verify_input_signatures(c.spend.inputs, *keys, true));
  EXPECT_TRUE(verify_input_signatures({}, {}, true));

  const std::vector<types::Bytes32> two = {(*keys)[0], (*keys)[0]};
  // Two keys for one input is a mismatch in length, reported as an ordinary bad signature.
  EXPECT_EQ(verify_input_signatures(c.spend.inputs, two, false).error().to_string(), "invalid input signature");
  Transaction unbound = c.spend;
  unbound.inputs[0].key_sig.reset();
  // The last argument says whether key signatures are required. An absent one is accepted with
  // false and refused with true.
  EXPECT_TRUE(verify_input_signatures(unbound.inputs, *keys, false));
  EXPECT_EQ(verify_input_signatures(unbound.inputs, *keys, true).error().to_string(), "invalid input key signature");

  Transaction missing = c.spend;
  missing.inputs[0].commit.bytes = fresh_point();
  EXPECT_EQ(c.f.ledger.input_keys(missing).error().to_string(),
            fmt::format("input {} does not exist in the UTXO set", types::to_hex(missing.inputs[0].commit.bytes)));
}

}  // namespace
}  // namespace quintaros::ledger
