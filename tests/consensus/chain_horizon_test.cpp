// A chain built from its horizon against the same chain pruned in memory: they must not
// be told apart by anything that reads the chain or extends it.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "consensus/chain.h"

namespace quintaros::consensus {
namespace {

using namespace quintaros::consensus::test_support;
using types::NetworkId;

const Wallet& miner() {
  static const Wallet w = Wallet::from_byte(3);
  return w;
}

// Heights 0..13: the coinbase of height 0 has matured by height 14.
const Chain& archive() {
  // Mined once, on first use; the tests share it and prune only copies.
  static const Chain chain = [] {
    Chain c = *Chain::new_fair(NetworkId::Devnet);
    extend_to(c, miner().address, 14);
    return c;
  }();
  return chain;
}

// The horizon's headers and state end at height 11; blocks 12 and 13 are kept.
constexpr uint64_t kBase = 12;

Chain pruned_in_memory() {
  Chain c = archive();
  // Keeps 14 - 12 = 2 blocks. `value()` throws if pruning fails, so the test cannot go on with an
  // unpruned chain.
  EXPECT_EQ(c.prune_keep(archive().block_count() - kBase).value(), kBase);
  return c;
}

// Headers of heights 0 to n - 1 when `c` starts at genesis; n must not exceed the header count, as
// the iterator is not checked.
std::vector<CompactHeader> headers_below(const Chain& c, uint64_t n) {
  return {c.headers().begin(), c.headers().begin() + static_cast<std::ptrdiff_t>(n)};
}

void expect_same(const Chain& got, const Chain& want) {
  EXPECT_EQ(got.base_height(), want.base_height());
  EXPECT_EQ(got.block_count(), want.block_count());
  EXPECT_EQ(got.next_height(), want.next_height());
  EXPECT_EQ(got.tip_hash(), want.tip_hash());
  EXPECT_EQ(got.tip_time(), want.tip_time());
  EXPECT_EQ(got.headers(), want.headers());
  EXPECT_TRUE(got.blocks() == want.blocks());
  EXPECT_TRUE(got.total_work() == want.total_work());
  EXPECT_TRUE(got.horizon_work() == want.horizon_work());
  EXPECT_TRUE(got.ledger() == want.ledger());
  EXPECT_TRUE(got.horizon() == want.horizon());
  EXPECT_EQ(got.next_difficulty(), want.next_difficulty());
  EXPECT_EQ(got.median_time_past(), want.median_time_past());
  // Runs one height past the tip, where the two must also agree. Heights below the base have no
  // body, so their hashes can only match through what the headers keep.
  for (uint64_t h = 0; h <= want.block_count(); ++h) EXPECT_EQ(got.hash_at(h), want.hash_at(h)) << h;
}

TEST(ChainFromHorizon, ReplayingTheKeptBlocksGivesTheChainPrunedInMemory) {
  const Chain want = pruned_in_memory();
  auto got = Chain::from_horizon(NetworkId::Devnet, {}, headers_below(archive(), kBase), *want.horizon());
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->base_height(), kBase);
  EXPECT_TRUE(got->blocks().empty());
  // No block has been applied yet, so there is no undo record, while the tip is already height 11,
  // taken from the last header.
  EXPECT_EQ(got->undo_len(), 0u);
  EXPECT_EQ(got->tip_hash(), *archive().hash_at(kBase - 1));
  EXPECT_TRUE(got->ledger() == *got->horizon());
  for (const Block& b : want.blocks()) ASSERT_TRUE(got->apply_stored_block(b));
  expect_same(*got, want);
}

TEST(ChainFromHorizon, TheNextBlocksApplyAndPruneAsOnTheOriginal) {
  Chain want = pruned_in_memory();
  auto got = Chain::from_horizon(NetworkId::Devnet, {}, headers_below(archive(), kBase), *want.horizon());
  ASSERT_TRUE(got);
  // The archive's own blocks above the horizon pass the full checks (difficulty and
  // time from the headers, roots against the horizon state).
  for (uint64_t h = kBase; h < archive().block_count(); ++h) {
    // time_at(h) is the simulated clock the blocks were mined by, so the timestamp checks do not
    // depend on the machine's time.
    ASSERT_TRUE(got->apply_block_inner(archive().blocks()[h], time_at(h), std::nullopt)) << h;
  }
  expect_same(*got, want);

  // A spend of a coinbase that only the horizon still knows.
  const auto coins = owned_outputs(archive(), miner());
  // The coins come from the full chain, since owned_outputs reads bodies and `got` has none below
  // 12. They follow block order, so coins[0] is the height-0 coinbase, which is mature at height
  // 14.
  ASSERT_FALSE(coins.empty());
  ASSERT_LT(coins[0].height, kBase);
  // Unbound, since block 14 lies below devnet's binding fork at 20.
  const auto tx = spend(miner(), coins[0], miner().address, 1'000'000, 500'000, false, NetworkId::Devnet);
  const Block next = mine_next(*got, miner().address, {tx});
  const uint64_t h = next.header.height;
  ASSERT_TRUE(got->apply_block_inner(next, time_at(h), std::nullopt));
  ASSERT_TRUE(want.apply_block_inner(next, time_at(h), std::nullopt));
  EXPECT_FALSE(got->ledger().utxos.contains(coins[0].output.commit.bytes));

  // The tip is at 14 now, so keeping one block moves the base from 12 to 14 on both chains.
  EXPECT_EQ(got->prune_keep(1).value(), want.prune_keep(1).value());
  expect_same(*got, want);
  // Height 11 was a possible fork point under the old base of 12; rewinding to it now would need
  // blocks that this pruning dropped.
  auto below = got->prepare_suffix_trial(kBase - 1);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().to_string(), "fork height 11 lies below the prune horizon at height 14");
}

TEST(ChainFromHorizon, RefusesHeadersAndStatesThatDoNotFit) {
  const Chain pruned = pruned_in_memory();
  const auto headers = headers_below(archive(), kBase);
  const auto& horizon = *pruned.horizon();
  types::Hash256 other;
  other.bytes.fill(0xab);
  struct Case {
    std::string name;
    std::vector<CompactHeader> headers;
    ledger::LedgerState state;
    PinTable pins;
    std::string error;
  };
  // Changes a copy, so one row's fault cannot reach another. A header's `hash` is a stored field:
  // a new prev_hash in header 5 leaves header 6 linked to it, and just one link breaks.
  auto with = [&](auto change) {
    auto h = headers;
    change(h);
    return h;
  };
  auto state_with = [&](auto change) {
    auto s = horizon;
    change(s);
    return s;
  };
  // Erasing entry 4 puts height 5 where 4 is due. Its prev_hash does not fit either, so the
  // expected message also fixes that the height is checked before the link. The last row works
  // only while Devnet and Testnet differ in coinbase maturity.
  const std::vector<Case> cases = {
      {"no header", {}, ledger::LedgerState::for_network(NetworkId::Devnet), {}, "unexpected height"},
      {"a height skipped", with([](auto& h) { h.erase(h.begin() + 4); }), horizon, {}, "unexpected height"},
      {"not from genesis", with([](auto& h) { h.erase(h.begin()); }), horizon, {}, "unexpected height"},
      {"a broken link", with([&](auto& h) { h[5].prev_hash = other; }), horizon, {},
       "previous hash does not link to our tip"},
      {"another genesis", with([&](auto& h) { h[0].prev_hash = other; }), horizon, {},
       "previous hash does not link to our tip"},
      {"against a pin", headers, horizon, {{3, other}},
       ConsensusError::pinned_mismatch(3, headers[3].hash, other).to_string()},
      {"state behind its headers", headers, state_with([](auto& s) { s.height = 10; }), {},
       "ledger: horizon state is at height 10, its headers end at 11"},
      {"state of another network", headers,
       state_with([](auto& s) { s.coinbase_maturity = ledger::LedgerState::for_network(NetworkId::Testnet).coinbase_maturity; }),
       {}, "ledger: horizon state carries another network's parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Chain::from_horizon(NetworkId::Devnet, c.pins, c.headers, c.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A pin the headers agree with is no obstacle.
  EXPECT_TRUE(Chain::from_horizon(NetworkId::Devnet, {{3, headers[3].hash}}, headers, horizon));
}

}  // namespace
}  // namespace quintaros::consensus
