/*
 * Runs single mining passes on the calling thread against a fixture node and checks the outcome,
 * chain length, counters and mining state that each leaves. A pass may be held back before any
 * hashing, have its found block discarded after the search, or apply the block and save the chain.
 * The tests arrange the first kind through the node's inner state and the second through a hook
 * between search and apply. A last test drives passes, save retries and the final save through a
 * full disk, where one failed save decides what later passes do.
 */
#include "node/miner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "node/node_fixture.h"
#include "node/persistence.h"
#include "node/rpc/dispatch.h"
#include "node/status_snapshot.h"
#include "storage/chain_fixture.h"
#include "storage/fault_env.h"

namespace quintaros::node {
namespace {

using test_support::NodeFixture;

// Starts from a chain of three blocks with mining on and a single thread, so one applied block
// brings the count to 4.
struct MinerPass : ::testing::Test {
  NodeFixture f{3};
  Shutdown shutdown;
  void SetUp() override {
    f.inner().mining_enabled->store(true);
    f.inner().mining_threads->store(1);
  }
  // This is the number of blocks, not the index of the tip: 3 for the untouched fixture.
  uint64_t height() { return f.inner().chain.block_count(); }
};

TEST_F(MinerPass, MinesAppliesAndSaves) {
  // Noted beforehand because the fixture may already have moved the counter; the test checks the
  // step of one and not an absolute value.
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
    // Puts a fresh node into the condition that should keep the pass from mining.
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
    // Each row gets its own node, as the arranged condition would otherwise remain for the next
    // one. The stop signal can be shared because nothing here requests it.
    NodeFixture g(3);
    g.inner().mining_enabled->store(true);
    c.arrange(g.inner());
    EXPECT_EQ(mine_pass(*g.node, shutdown, 1), c.outcome);
    EXPECT_EQ(g.inner().mining_state, c.state);
    EXPECT_EQ(g.inner().chain.block_count(), 3u);
    // No hash at all shows that the pass gave up before the search, not that it searched and found
    // nothing.
    EXPECT_EQ(g.inner().hash_counter->load(), 0u);
  }
}

TEST_F(MinerPass, FoundBlocksThatAreDiscarded) {
  // A rival address, so the block that moves the tip differs from the one the pass has found.
  const auto other = storage::test_support::Wallet::from_byte(9);
  struct Case {
    const char* name;
    // Runs once a block is found but before it is applied. Rows that change the node take NodeLock
    // themselves, as another thread would have to.
    std::function<void(NodeFixture&)> after_search;
    PassOutcome outcome;
    // In the "tip moved" row the fourth block is the rival's; the pass's own block is dropped in
    // all three.
    uint64_t blocks_after;
  };
  const Case cases[] = {
      {"clock jumped 61 s", [](NodeFixture& g) { g.clock->set_unix(g.clock->now_unix() + 61); },
       PassOutcome::DiscardedJump, 3},
      {"fell behind", [](NodeFixture& g) {
         NodeLock lock(*g.node);
         g.inner().note_fork_stall(true);
       }, PassOutcome::DiscardedBehind, 3},
      {"tip moved",
       [&](NodeFixture& g) {
         NodeLock lock(*g.node);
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
    // A discarded block does not count as found, even where the chain grew.
    EXPECT_EQ(g.inner().blocks_found->load(), 0u);
  }
}

TEST_F(MinerPass, ClockStepOfExactlyTheThresholdHoldsNothing) {
  // Exactly 60 s after the last tick is still accepted; the discard row above uses 61 s, the first
  // whole second beyond it.
  f.clock->set_unix(f.inner().last_clock_tick + 60);
  const auto tips = f.inner().tip_counter->load();
  EXPECT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
  EXPECT_EQ(f.inner().tip_counter->load(), tips + 1);  // only the new block's bump
}

TEST_F(MinerPass, StopRequestEndsThePass) {
  shutdown.request();
  const auto outcome = mine_pass(*f.node, shutdown, 1);
  // The request may be noticed before the search or by the search itself; both are accepted,
  // provided no block is added.
  EXPECT_TRUE(outcome == PassOutcome::SearchStopped || outcome == PassOutcome::Shutdown);
  EXPECT_EQ(height(), 3u);
}

// The disk fills after one mined block: the next block is applied but cannot be saved,
// and mining then holds with the store's error in status until a save succeeds; once
// space returns the persist pass writes every block and mining resumes.
TEST(MinerFullDisk, MiningHoldsUntilASaveSucceeds) {
  // Declared before the fixture, which is given its address, so it is destroyed after it.
  testing::FaultEnv disk;
  NodeFixture f(3, &disk);
  Shutdown shutdown;
  NodeInner& in = f.inner();
  in.mining_enabled->store(true);
  ASSERT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
  EXPECT_FALSE(in.last_save_error);

  disk.failure = std::make_error_code(std::errc::no_space_on_device);
  // Failure begins with the next call: after 40 calls, for example, the 41st would be the first to
  // fail.
  disk.crash_at = disk.calls + 1;  // every write from here on
  // The outcome tells that the block joined the chain, not that it reached the disk. The failed
  // save shows in last_save_error alone.
  ASSERT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
  ASSERT_TRUE(in.last_save_error);
  const std::string error = *in.last_save_error;
  EXPECT_EQ(error, (f.dir.path() / "blocks.bin").string() + ": No space left on device (os error 28)");
  // The chain has 5 blocks and the file still 4, from the save before the disk filled.
  EXPECT_EQ(blocks_not_in_file(in), 1u);

  const uint64_t hashes = in.hash_counter->load();
  // The second round shows that a failed retry does not release the hold.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::SaveFailed);
    EXPECT_EQ(in.mining_state, MiningState::SaveFailed);
    EXPECT_EQ(in.hash_counter->load(), hashes);  // no search started
    EXPECT_EQ(in.chain.block_count(), 5u);
    persist_pass(*f.node, f.dir.path());  // the retry fails too
    EXPECT_EQ(in.last_save_error, error);
  }
  // The same error is checked in the snapshot and in the RPC reply, where mining_note appears as
  // mining_idle.
  const StatusSnap snap = compute_status_snapshot(in);
  EXPECT_EQ(snap.last_save_error, error);
  EXPECT_EQ(snap.mining_note, "chain save failed: " + error);
  auto req = rpc::read_rpc_req(R"({"method":"status","id":1})");
  ASSERT_TRUE(req);
  const auto status = rpc::dispatch(*req, *f.node);
  ASSERT_TRUE(status.result);
  EXPECT_EQ(nlohmann::json::parse(*status.result)["mining_idle"], "chain save failed: " + error);
  EXPECT_EQ(nlohmann::json::parse(*status.result)["last_save_error"], error);
  // A stop now says what it leaves behind.
  auto stop = final_save(*f.node);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message, "chain not saved at shutdown, 1 block(s) not in the chain file: " + error);
  EXPECT_EQ(stop.error().kind, NodeError::Kind::Chain);

  // Zero switches the fault off. The next persist pass must then clear the error without any new
  // block, because mining is still held.
  disk.crash_at = 0;  // space again
  persist_pass(*f.node, f.dir.path());
  EXPECT_FALSE(in.last_save_error);
  EXPECT_EQ(blocks_not_in_file(in), 0u);
  auto reloaded = in.store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(reloaded);
  // The three fixture blocks and both mined ones, so the block whose save failed was written late
  // and not lost.
  EXPECT_EQ(reloaded->block_count(), 5u);
  EXPECT_EQ(reloaded->tip_hash(), in.chain.tip_hash());
  const auto after = rpc::dispatch(*req, *f.node);
  EXPECT_EQ(nlohmann::json::parse(*after.result)["last_save_error"], nullptr);
  EXPECT_EQ(mine_pass(*f.node, shutdown, 1), PassOutcome::Applied);
  EXPECT_EQ(in.mining_state, MiningState::Mining);
  EXPECT_EQ(in.chain.block_count(), 6u);
  EXPECT_TRUE(final_save(*f.node));
}

}  // namespace
}  // namespace quintaros::node
