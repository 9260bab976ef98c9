#include "node/miner.h"

#include <gtest/gtest.h>

#include "node/node_fixture.h"
#include "storage/chain_fixture.h"

namespace quintaros::node {
namespace {

using test_support::NodeFixture;

struct MinerPass : ::testing::Test {
  NodeFixture f{3};
  Shutdown shutdown;
  void SetUp() override {
    f.inner().mining_enabled->store(true);
    f.inner().mining_threads->store(1);
  }
  uint64_t height() { return f.inner().chain.block_count(); }
};

TEST_F(MinerPass, MinesAppliesAndSaves) {
  const auto tip_before = f.inner().tip_counter->load();
  EXPECT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
  EXPECT_EQ(height(), 4u);
  EXPECT_EQ(f.inner().blocks_found->load(), 1u);
  EXPECT_EQ(f.inner().tip_counter->load(), tip_before + 1);
  EXPECT_GT(f.inner().hash_counter->load(), 0u);
  EXPECT_EQ(f.inner().mining_state, MiningState::Mining);
  // Saved at once: the store loads the same tip.
  auto reloaded = f.inner().store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->tip_hash(), f.inner().chain.tip_hash());
}

TEST_F(MinerPass, PassesThatDoNotMine) {
  struct Case {
    const char* name;
    std::function<void(NodeInner&)> arrange;
    PassOutcome outcome;
    MiningState state;
  };
  const Case cases[] = {
      {"mining switched off", [](NodeInner& in) { in.mining_enabled->store(false); }, PassOutcome::Disabled,
       MiningState::Mining},
      {"no miner address", [](NodeInner& in) { in.miner_address.reset(); }, PassOutcome::NoTemplate,
       MiningState::NoTemplate},
      {"stalled on a fork", [](NodeInner& in) { in.note_fork_stall(true); }, PassOutcome::HeldBack,
       MiningState::HoldingOff},
      {"reorganisation fetch", [](NodeInner& in) { in.reorg_in_flight->store(true); }, PassOutcome::HeldBack,
       MiningState::HoldingOff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture g(3);
    g.inner().mining_enabled->store(true);
    c.arrange(g.inner());
    EXPECT_EQ(mine_pass(*g.node, shutdown, 1), c.outcome);
    EXPECT_EQ(g.inner().mining_state, c.state);
    EXPECT_EQ(g.inner().chain.block_count(), 3u);
    EXPECT_EQ(g.inner().hash_counter->load(), 0u);
  }
}

TEST_F(MinerPass, FoundBlocksThatAreDiscarded) {
  const auto other = storage::test_support::Wallet::from_byte(9);
  struct Case {
    const char* name;
    std::function<void(NodeFixture&)> after_search;
    PassOutcome outcome;
    uint64_t blocks_after;
  };
  const Case cases[] = {
      {"clock jumped 61 s", [](NodeFixture& g) { g.clock->set_unix(g.clock->now_unix() + 61); },
       PassOutcome::DiscardedJump, 3},
      {"fell behind", [](NodeFixture& g) {
         std::lock_guard lock(g.node->lock);
         g.inner().note_fork_stall(true);
       }, PassOutcome::DiscardedBehind, 3},
      {"tip moved",
       [&](NodeFixture& g) {
         std::lock_guard lock(g.node->lock);
         auto& chain = g.inner().chain;
         ASSERT_TRUE(chain.apply_block_inner(storage::test_support::mine_next(chain, other.address), g.clock->now_unix(),
                                             std::nullopt));
       },
       PassOutcome::DiscardedStale, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture g(3);
    g.inner().mining_enabled->store(true);
    EXPECT_EQ(mine_pass(*g.node, shutdown, 1, MinerHooks{[&] { c.after_search(g); }}), c.outcome);
    EXPECT_EQ(g.inner().chain.block_count(), c.blocks_after);
    EXPECT_EQ(g.inner().blocks_found->load(), 0u);
  }
}

TEST_F(MinerPass, ClockStepOfExactlyTheThresholdHoldsNothing) {
  f.clock->set_unix(f.inner().last_clock_tick + 60);
  const auto tips = f.inner().tip_counter->load();
  EXPECT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
  EXPECT_EQ(f.inner().tip_counter->load(), tips + 1);  // only the new block's bump
}

TEST_F(MinerPass, StopRequestEndsThePass) {
  shutdown.request();
  const auto outcome = mine_pass(*f.node, shutdown, 1);
  EXPECT_TRUE(outcome == PassOutcome::SearchStopped || outcome == PassOutcome::Shutdown);
  EXPECT_EQ(height(), 3u);
}

}  // namespace
}  // namespace quintaros::node
