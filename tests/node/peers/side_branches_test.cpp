#include "node/peers/side_branches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node/node_fixture.h"
#include "support/mining.h"

namespace quintaros::node {
namespace {

using consensus::Block;
using consensus::Chain;
using test_support::NodeFixture;
using testing::Wallet;

constexpr std::string_view kPeer = "198.51.100.7:17893";
constexpr uint64_t kSalt = 7;  // a side block's timestamp differs from the live one's

size_t threads() { return testing::mining_threads(2); }

// The live chain rewound to `fork_height` (none: to before block 0): where a competing
// miner starts.
Chain side_chain(const Chain& live, std::optional<uint64_t> fork_height) {
  auto trial = live.prepare_suffix_trial(fork_height);
  if (!trial) types::fatal("side chain: " + trial.error().to_string());
  return std::move(trial->trial);
}

// Mines the next block of `side` and applies it there; returns a copy.
Block grow(Chain& side, const crypto::Address& miner, const std::vector<ledger::tx::Transaction>& txs = {}) {
  const uint64_t h = side.next_height();
  Block b = testing::mine_next(side, miner, txs, kSalt, threads());
  if (auto r = side.apply_block_inner(b, testing::time_at(h) + kSalt, std::nullopt); !r)
    types::fatal("side chain: " + r.error().to_string());
  return b;
}

BranchOutcome offer(NodeFixture& f, Block b) {
  NodeLock lock(*f.node);
  auto out = consider_branch(*f.node, lock, std::move(b), kPeer);
  EXPECT_FALSE(lock.owns_lock());
  return out;
}

// The coinbase output of the fixture wallet at `height` (blocks without transactions).
const crypto::Output& coinbase_at(const Chain& chain, uint64_t height) {
  return chain.blocks()[height - chain.base_height()].body.outputs.at(0);
}

TEST(SideBranches, DepthRules) {
  struct Case {
    uint64_t depth;
    size_t undo;
    std::optional<BranchResult> refusal;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {1, 1, std::nullopt},
      {500, 500, std::nullopt},
      {501, 500, BranchResult::TooDeep},
      {501, 1000, BranchResult::TooDeep},
      {3, 2, BranchResult::BeyondUndo},
  };
  for (const auto& c : cases) EXPECT_EQ(depth_refusal(c.depth, c.undo), c.refusal) << c.depth << " " << c.undo;
}

TEST(SideBranches, UnknownParentIsDroppedAndTheCacheKept) {
  NodeFixture f(12);
  Chain side = side_chain(f.inner().chain, 10);
  grow(side, f.wallet.address);
  const Block grandchild = grow(side, f.wallet.address);  // its parent was never offered
  EXPECT_EQ(offer(f, grandchild).result, BranchResult::UnknownParent);
  EXPECT_TRUE(f.inner().orphan_blocks.empty());
}

// An equal-work sibling of the tip waits in the cache; its child makes the branch
// heavier, and the node moves onto it.
TEST(SideBranches, EqualWorkWaitsAndTheNextBlockIsAdopted) {
  NodeFixture f(12);
  auto& in = f.inner();
  const auto old_tip = in.chain.tip_hash();
  Chain side = side_chain(in.chain, 10);
  const Block b11 = grow(side, f.wallet.address);
  const Block b12 = grow(side, f.wallet.address);
  in.stalled_on_fork.store(true);
  in.fork_rewind.store(9);

  const auto equal = offer(f, b11);
  EXPECT_EQ(equal.result, BranchResult::NotHeavier);
  EXPECT_TRUE(equal.message.empty());
  EXPECT_EQ(in.chain.tip_hash(), old_tip);
  EXPECT_EQ(in.orphan_blocks.size(), 1u);

  const auto adopted = offer(f, b12);
  EXPECT_EQ(adopted.result, BranchResult::Adopted);
  EXPECT_EQ(adopted.message, fmt::format("reorged onto a heavier branch from {}: 12 -> 13 blocks, work {}", kPeer,
                                         consensus::to_decimal(side.total_work())));
  EXPECT_EQ(in.chain.tip_hash(), b12.hash());
  EXPECT_EQ(in.chain.total_work(), side.total_work());
  EXPECT_EQ(in.chain.blocks().back(), b12);
  EXPECT_TRUE(in.orphan_blocks.empty());
  EXPECT_FALSE(in.stalled_on_fork.load());
  EXPECT_EQ(in.fork_rewind.load(), 0u);
  EXPECT_FALSE(in.reorg_in_flight->load());
  EXPECT_TRUE(in.chain.verify_supply().has_value());

  // The new chain was saved.
  auto reloaded = in.store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->tip_hash(), b12.hash());
}

// Nodes that each mined their own block 0: the rival's blocks hang off the genesis hash,
// and once they carry more work the whole chain is replaced, even with an equal-work side
// block of our tip still in the cache.
TEST(SideBranches, ABranchWithAnotherFirstBlockIsAdopted) {
  NodeFixture f(3);
  auto& in = f.inner();
  const Wallet rival_miner = Wallet::from_byte(11);
  Chain sibling_side = side_chain(in.chain, 1);
  const Block sibling = grow(sibling_side, rival_miner.address);
  Chain rival = side_chain(in.chain, std::nullopt);
  std::vector<Block> branch;
  for (int i = 0; i < 4; ++i) branch.push_back(grow(rival, rival_miner.address));
  ASSERT_EQ(branch[0].header.prev_hash, in.chain.genesis_hash());

  // A block linking to the genesis hash at any other height has no known parent.
  Block misplaced = branch[0];
  misplaced.header.height = 1;
  EXPECT_EQ(offer(f, misplaced).result, BranchResult::UnknownParent);
  // Neither does block 0 once our own block 0 is pruned away.
  {
    NodeFixture pruned(3);
    ASSERT_EQ(pruned.inner().chain.prune_keep(2).value(), 1u);
    EXPECT_EQ(offer(pruned, branch[0]).result, BranchResult::UnknownParent);
    EXPECT_TRUE(pruned.inner().orphan_blocks.empty());
  }

  EXPECT_EQ(offer(f, sibling).result, BranchResult::NotHeavier);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(offer(f, branch[i]).result, BranchResult::NotHeavier);
  }
  EXPECT_EQ(in.orphan_blocks.size(), 4u);
  const auto adopted = offer(f, branch[3]);
  EXPECT_EQ(adopted.result, BranchResult::Adopted);
  EXPECT_EQ(adopted.message, fmt::format("reorged onto a heavier branch from {}: 3 -> 4 blocks, work {}", kPeer,
                                         consensus::to_decimal(rival.total_work())));
  EXPECT_EQ(in.chain.tip_hash(), rival.tip_hash());
  EXPECT_EQ(in.chain.blocks(), rival.blocks());
  EXPECT_EQ(in.chain.total_work(), rival.total_work());
  EXPECT_EQ(in.chain.ledger(), rival.ledger());
  EXPECT_TRUE(in.chain.verify_supply().has_value());
  EXPECT_TRUE(in.orphan_blocks.empty());
  auto reloaded = in.store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->tip_hash(), rival.tip_hash());
}

TEST(SideBranches, ASecondTrialIsSkippedWhileOneRuns) {
  NodeFixture f(12);
  auto& in = f.inner();
  Chain side = side_chain(in.chain, 10);
  const Block b11 = grow(side, f.wallet.address);
  const Block b12 = grow(side, f.wallet.address);
  EXPECT_EQ(offer(f, b11).result, BranchResult::NotHeavier);
  in.reorg_in_flight->store(true);
  const auto skipped = offer(f, b12);
  EXPECT_EQ(skipped.result, BranchResult::Skipped);
  EXPECT_EQ(skipped.message, fmt::format("branch from {} skipped \u2014 a reorg is already being verified", kPeer));
  EXPECT_EQ(in.chain.block_count(), 12u);
  EXPECT_TRUE(in.reorg_in_flight->load());  // still the other trial's
}

// The live chain grows while the branch is verified without the lock: the splice is
// refused, the live chain keeps its new block, and the cached branch stays for later.
TEST(SideBranches, AChainThatMovedDuringTheTrialIsKept) {
  NodeFixture f(12);
  auto& in = f.inner();
  Chain side = side_chain(in.chain, 5);
  std::vector<Block> branch;
  for (int i = 0; i < 7; ++i) branch.push_back(grow(side, f.wallet.address));
  for (int i = 0; i < 6; ++i) ASSERT_EQ(offer(f, branch[i]).result, BranchResult::NotHeavier);
  const Block next = testing::mine_next(in.chain, f.wallet.address, {}, 0, threads());

  BranchOutcome raced;
  std::atomic<bool> offered{false};
  std::thread session([&] {
    raced = offer(f, branch[6]);
    offered.store(true);
  });
  while (!in.reorg_in_flight->load() && !offered.load()) std::this_thread::yield();
  if (!in.reorg_in_flight->load()) {
    // On a loaded machine this thread can sleep through the whole trial; then there was
    // no race to lose.
    session.join();
    GTEST_SKIP() << "the trial ended before this thread saw it start";
  }
  {
    // Taken before the trial ends (it verifies seven blocks), so the splice sees it.
    NodeLock lock(*f.node);
    EXPECT_TRUE(in.chain.apply_block_inner(next, testing::time_at(12), std::nullopt).has_value());
  }
  session.join();
  EXPECT_EQ(raced.result, BranchResult::LostRace);
  EXPECT_EQ(raced.message, fmt::format("branch from {} lost the race \u2014 our chain moved on", kPeer));
  EXPECT_EQ(in.chain.tip_hash(), next.hash());
  EXPECT_EQ(in.orphan_blocks.size(), 7u);
  EXPECT_FALSE(in.reorg_in_flight->load());
}

// A heavier branch whose last block breaks the rules: the live chain and pool stay as
// they were and the next trial may run.
TEST(SideBranches, AnInvalidBranchLeavesChainAndPoolAlone) {
  NodeFixture f(14);
  auto& in = f.inner();
  const Wallet payee = Wallet::from_byte(9);
  in.mempool.insert_checked(
      testing::pay(f.wallet, coinbase_at(in.chain, 1), payee.address, 1000, 100, types::NetworkId::Devnet), f.clock->now_unix());
  const auto pool_before = in.mempool.txs();
  const auto tip_before = in.chain.tip_hash();
  const auto work_before = in.chain.total_work();

  Chain side = side_chain(in.chain, 12);
  const Block b13 = grow(side, f.wallet.address);
  Block b14 = grow(side, f.wallet.address);
  b14.body.kernels.at(0).lock_height += 1;  // the header no longer commits to this body

  EXPECT_EQ(offer(f, b13).result, BranchResult::NotHeavier);
  const auto refused = offer(f, b14);
  EXPECT_EQ(refused.result, BranchResult::NotAdopted);
  EXPECT_TRUE(refused.message.starts_with(fmt::format("branch from {} not adopted: ", kPeer))) << refused.message;
  EXPECT_EQ(in.chain.tip_hash(), tip_before);
  EXPECT_EQ(in.chain.total_work(), work_before);
  EXPECT_EQ(in.mempool.txs(), pool_before);
  EXPECT_FALSE(in.reorg_in_flight->load());
  EXPECT_TRUE(in.chain.verify_supply().has_value());
}

// The live tip block spends coin 3; the branch spends coin 2 another way. After the
// splice the pool keeps the payment that still fits, drops the one the branch
// conflicts with, and coin 3 is spendable again.
TEST(SideBranches, ReorganisationCleansThePool) {
  NodeFixture f(24);
  auto& in = f.inner();
  const auto net = types::NetworkId::Devnet;
  const Wallet payee = Wallet::from_byte(9);
  const Wallet other = Wallet::from_byte(10);
  const auto coin1 = coinbase_at(in.chain, 1);
  const auto coin2 = coinbase_at(in.chain, 2);
  const auto coin3 = coinbase_at(in.chain, 3);

  const Chain fork_base = side_chain(in.chain, 23);
  {
    const auto spent3 = testing::pay(f.wallet, coin3, payee.address, 5000, 100, net);
    NodeLock lock(*f.node);
    auto r = in.chain.apply_block_inner(testing::mine_next(in.chain, f.wallet.address, {spent3}, 0, threads()),
                                        testing::time_at(24), std::nullopt);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  const auto keeps = testing::pay(f.wallet, coin1, payee.address, 1000, 100, net);
  const auto conflicts = testing::pay(f.wallet, coin2, payee.address, 2000, 100, net);
  const auto now = f.clock->now_unix();
  ASSERT_EQ(in.mempool.insert_checked(keeps, now), consensus::InsertOutcome::Added);
  ASSERT_EQ(in.mempool.insert_checked(conflicts, now), consensus::InsertOutcome::Added);
  const auto coin3_again = testing::pay(f.wallet, coin3, other.address, 7000, 100, net);
  EXPECT_FALSE(in.chain.precheck_tx_state(coin3_again).has_value());

  Chain side = fork_base;
  const Block b24 = grow(side, f.wallet.address, {testing::pay(f.wallet, coin2, other.address, 3000, 100, net)});
  const Block b25 = grow(side, f.wallet.address);
  EXPECT_EQ(offer(f, b24).result, BranchResult::NotHeavier);
  ASSERT_EQ(offer(f, b25).result, BranchResult::Adopted);

  EXPECT_EQ(in.chain.tip_hash(), b25.hash());
  EXPECT_EQ(in.mempool.size(), 1u);
  EXPECT_TRUE(in.mempool.contains(keeps.txid().to_string()));
  EXPECT_TRUE(in.chain.precheck_tx_state(coin3_again).has_value());
  EXPECT_TRUE(in.chain.verify_supply().has_value());
}

}  // namespace
}  // namespace quintaros::node
