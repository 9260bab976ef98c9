/*
 * Sets fields of a fixture node by hand and checks the status figures computed from them. The
 * first test covers a settled chain with mining on and then off, the second the verdict on being
 * in sync, and the third the figures shown while the chain loads. Each snapshot is computed anew
 * from the state at that moment.
 */
#include "node/status_snapshot.h"

#include <gtest/gtest.h>

#include "node/node_fixture.h"

namespace quintaros::node {
namespace {

using test_support::NodeFixture;

TEST(StatusSnapshot, FiguresOfAFixtureChain) {
  NodeFixture f(12);
  auto& in = f.inner();
  in.mining_enabled->store(true);
  in.mining_state = MiningState::NoTemplate;
  in.hashrate = 40;
  in.hash_counter->store(900);
  in.learned_peers = {"203.0.113.5:17893", "203.0.113.6:17893"};
  // Seen 10 seconds ago counts as reachable, 90,000 seconds ago, which is 25 hours, does not: one
  // of the two remains.
  in.reachable = {{"a:1", f.clock->now_unix() - 10}, {"b:1", f.clock->now_unix() - 90'000}};
  const auto s = compute_status_snapshot(in);
  // Twelve blocks have heights 0 to 11, so the tip height is one less than the count.
  EXPECT_EQ(s.blocks, 12u);
  EXPECT_EQ(s.tip_height, 11u);
  EXPECT_EQ(s.tip, in.chain.tip_hash().to_string());
  EXPECT_EQ(s.tip_time, in.chain.tip_time());
  EXPECT_EQ(s.total_work, in.chain.total_work());
  EXPECT_EQ(s.kernels, 12u);
  EXPECT_EQ(s.utxos, in.chain.ledger().utxos.size());
  EXPECT_EQ(s.minted, in.chain.ledger().minted);
  EXPECT_TRUE(s.supply_ok);
  EXPECT_TRUE(s.mining);
  EXPECT_EQ(s.mining_note, "the chain will not give this node a block template");
  EXPECT_EQ(s.hashrate, 40u);
  EXPECT_EQ(s.hashes_total, 900u);
  EXPECT_EQ(s.known_peers, 2u);
  EXPECT_EQ(s.reachable_nodes, 1u);
  EXPECT_EQ(s.utxo_root, in.chain.ledger().utxos.root_with(false).to_string());
  EXPECT_FALSE(s.pruned);
  EXPECT_TRUE(s.counts_known);
  EXPECT_TRUE(s.dandelion);
  EXPECT_FALSE(s.tor_proxy);
  // Devnet without sessions is never behind.
  EXPECT_EQ(s.sync, 0);
  EXPECT_EQ(s.behind, 0u);

  // The stored rate is still 40 and the state still NoTemplate, but with mining off the snapshot
  // shows neither.
  in.mining_enabled->store(false);
  const auto off = compute_status_snapshot(in);
  EXPECT_EQ(off.mining_note, "");
  EXPECT_EQ(off.hashrate, 0u);
}

TEST(StatusSnapshot, SyncRule) {
  struct Case {
    const char* name;
    bool reorg, stalled;
    uint64_t rewind;
    uint64_t best_peer;  // 0: no fresh report
    uint8_t sync;
    bool flag;
    uint64_t blocks;
  };
  // The fixture's tip is at height 11, so a peer at 16 is 5 ahead. During a reorg fetch or a stall
  // the rewind depth is reported instead. A stall turns from 2 to 3, and raises the flag, between
  // depths 500 and 501.
  const Case cases[] = {
      // Without a fresh report the gap reads 1 whatever the verdict.
      {"in step, hold passed", false, false, 0, 0, 0, true, 1},
      {"level with a peer", false, false, 0, 11, 0, false, 0},
      {"behind a peer by 5", false, false, 0, 16, 1, true, 5},
      {"reorg fetch", true, false, 40, 0, 2, true, 40},
      {"stalled, shallow", false, true, 500, 0, 2, false, 500},
      {"stalled, deep", false, true, 501, 0, 3, true, 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeFixture f(12);
    auto& in = f.inner();
    in.network = types::NetworkId::Testnet;  // devnet without sessions is never behind
    in.reorg_in_flight->store(c.reorg);
    if (c.stalled) in.note_fork_stall(true);
    // Set in every round, also to 0, as the depth matters only together with a reorg or a stall.
    in.fork_rewind.store(c.rewind);
    if (c.best_peer) {
      (void)note_peer_claim(*f.node, "out:peer:1", c.best_peer);
    } else {
      in.tip_changed_at = f.clock->now_unix() - 601;  // the hold has passed
    }
    const auto s = compute_status_snapshot(in);
    EXPECT_EQ(s.sync, c.sync);
    EXPECT_EQ(s.sync_flag, c.flag);
    EXPECT_EQ(s.sync_blocks, c.blocks);
  }
}

TEST(StatusSnapshot, WhileLoading) {
  NodeFixture f(3);
  auto& in = f.inner();
  in.loading = true;
  in.load_done = 9;
  in.load_total = 20;
  in.loading_tip = "feed";
  const auto s = compute_status_snapshot(in);
  EXPECT_TRUE(s.loading);
  // The figures come from the loading progress and not from the three blocks of the fixture: 9
  // loaded blocks give tip height 8.
  EXPECT_EQ(s.blocks, 9u);
  EXPECT_EQ(s.tip_height, 8u);
  EXPECT_EQ(s.tip, "feed");
  EXPECT_EQ(s.load_total, 20u);
  // Supply and tip time are not taken from the chain during loading and read as false and 0.
  EXPECT_FALSE(s.supply_ok);
  EXPECT_EQ(s.behind, 0u);
  EXPECT_EQ(s.tip_time, 0u);
}

}  // namespace
}  // namespace quintaros::node
