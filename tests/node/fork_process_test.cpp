// Two groups of four real daemons mine apart from one shared prefix, with payments on
// both sides (one coin spent on one side only, one coin spent differently on each),
// until each holds a branch of its own; then one connection joins the groups. The
// lighter group must move onto the heavier branch, every node must end on one tip, one
// UTXO set and a supply that checks, and what only the lighter branch spent must be
// spendable again.
#include <gtest/gtest.h>

#include <memory>

#include "support/network_fixture.h"
#include "support/temp_dir.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;
using ledger::tx::Transaction;

// Coinbases 1 to 3 of the prefix are mature on both branches (devnet: 10 blocks).
constexpr uint64_t kPrefix = 14;
constexpr uint64_t kBranch = 20;
constexpr uint64_t kCoin = 100'000'000;
constexpr uint64_t kFee = 1'000'000;

// Four nodes in a star: the hub (which alone may mine) and three that dial it, so a
// tip the hub takes reaches every member over the members' own outbound sessions.
struct Group {
  std::vector<std::unique_ptr<DaemonProcess>> nodes;

  Group(const fs::path& root, const std::string& name) {
    nodes.push_back(std::make_unique<DaemonProcess>(root / (name + "1"), std::vector<std::string>{"--mine"}));
    for (int i = 2; i <= 4; ++i)
      nodes.push_back(std::make_unique<DaemonProcess>(root / (name + std::to_string(i)),
                                                      std::vector<std::string>{"--connect", hub().p2p_addr()}));
  }
  DaemonProcess& hub() { return *nodes[0]; }
  DaemonProcess& member(size_t i) { return *nodes.at(i); }
  std::vector<DaemonProcess*> all() const {
    std::vector<DaemonProcess*> out;
    for (const auto& n : nodes) out.push_back(n.get());
    return out;
  }
};

struct ForkProcess : ::testing::Test {
  testing::TempDir work;
  fs::path dir(const std::string& name) const { return work.path() / name; }
};

TEST_F(ForkProcess, TheLighterGroupMovesOntoTheHeavierBranchAndItsSpendsAreUndone) {
  // The shared prefix, mined once and copied into every node's directory; the hub of
  // group A keeps the prefix miner's seed, so its wallet owns the prefix coinbases.
  uint64_t prefix = 0;
  {
    DaemonProcess p(dir("a1"), {"--mine"});
    ASSERT_TRUE(p.wait_for_rpc()) << p.log();
    ASSERT_TRUE(wait_until([&] { return reading_of(p).blocks >= kPrefix; }, 120s)) << p.log();
    ASSERT_EQ(p.stop(), 0);
    p.restart();
    ASSERT_TRUE(p.wait_for_rpc() && wait_loaded(p)) << p.log();
    prefix = reading_of(p).blocks;
    ASSERT_EQ(p.stop(), 0);
  }
  for (const auto* name : {"a2", "a3", "a4", "b1", "b2", "b3", "b4"}) copy_chain(dir("a1"), dir(name));
  const auto owner = miner_wallet(dir("a1"));
  const auto x = testing::Wallet::from_byte(61);
  const auto y = testing::Wallet::from_byte(62);

  Group a(work.path(), "a");
  Group b(work.path(), "b");
  std::vector<DaemonProcess*> everyone = a.all();
  for (auto* n : b.all()) everyone.push_back(n);
  for (auto* n : everyone) ASSERT_TRUE(n->wait_for_rpc() && wait_loaded(*n)) << n->log();

  // One coin spent only on A, one only on B, and one spent on each side to another payee.
  const auto coin1 = coinbase_at(a.member(1), 1);
  const auto coin2 = coinbase_at(a.member(1), 2);
  const auto coin3 = coinbase_at(a.member(1), 3);
  const auto net = types::NetworkId::Devnet;
  const Transaction only_a = testing::pay(owner, coin1, x.address, 1 * kCoin, kFee, net);
  const Transaction twin_a = testing::pay(owner, coin3, x.address, 2 * kCoin, kFee, net);
  const Transaction only_b = testing::pay(owner, coin2, y.address, 1 * kCoin, kFee, net);
  const Transaction twin_b = testing::pay(owner, coin3, y.address, 3 * kCoin, kFee, net);
  // Submitted to a member, so each payment travels through its group to the miner.
  for (const auto* tx : {&only_a, &twin_a}) EXPECT_EQ(submit(a.member(2), *tx), tx->txid().to_string());
  for (const auto* tx : {&only_b, &twin_b}) EXPECT_EQ(submit(b.member(2), *tx), tx->txid().to_string());

  // A stops mining once its branch is long enough and carries its payments; the hub
  // comes back without mining and the group settles on that branch.
  ASSERT_TRUE(wait_until(
      [&] {
        return reading_of(a.hub()).blocks >= prefix + kBranch && holds_tx(a.hub(), only_a) &&
               holds_tx(a.hub(), twin_a);
      },
      120s))
      << describe(a.all()) << a.hub().log();
  ASSERT_EQ(a.hub().stop(), 0);
  a.hub().restart();
  ASSERT_TRUE(a.hub().wait_for_rpc()) << a.hub().log();
  ASSERT_TRUE(settled(a.all(), 60s)) << describe(a.all());
  const Reading lighter = reading_of(a.member(1));

  // B mines on until it is both longer and heavier than A, then stops the same way.
  ASSERT_TRUE(wait_until(
      [&] {
        const Reading r = reading_of(b.hub());
        return r.blocks >= std::max(prefix + kBranch, lighter.blocks + 2) && more_work(r.total_work, lighter.total_work) &&
               holds_tx(b.hub(), only_b) && holds_tx(b.hub(), twin_b);
      },
      120s))
      << describe(b.all()) << b.hub().log();
  ASSERT_EQ(b.hub().stop(), 0);
  b.hub().restart();
  ASSERT_TRUE(b.hub().wait_for_rpc()) << b.hub().log();
  ASSERT_TRUE(settled(b.all(), 60s)) << describe(b.all());
  const Reading heavier = reading_of(b.member(1));
  ASSERT_NE(lighter.tip, heavier.tip);
  ASSERT_TRUE(more_work(heavier.total_work, lighter.total_work));

  // One connection joins the groups: A's hub dials B's.
  ASSERT_EQ(a.hub().stop(), 0);
  a.hub().restart({"--connect", b.hub().p2p_addr()});
  ASSERT_TRUE(a.hub().wait_for_rpc()) << a.hub().log();
  ASSERT_TRUE(settled(everyone, 120s)) << describe(everyone) << a.hub().log();
  EXPECT_EQ(reading_of(a.member(3)).tip, heavier.tip);
  EXPECT_TRUE(a.hub().log_contains("reorged to heavier chain from")) << a.hub().log();
  // Settled, no node stays held back by the fork (a held node would not mine).
  for (auto* n : everyone)
    EXPECT_TRUE(wait_until(
        [&] {
          const auto s = n->call("status");
          return s.is_object() && s["stalled_on_fork"] == false && s["reorg_in_flight"] == false;
        },
        30s))
        << n->call("status").dump();

  // On every node B's payments stand and A's are gone; the coin only A spent is unspent.
  for (auto* n : everyone) {
    SCOPED_TRACE("rpc " + std::to_string(n->rpc_port()));
    const ScanView view = scan_all(*n);
    EXPECT_TRUE(view.outputs.contains(commit_hex(coin1.commit)));
    EXPECT_FALSE(view.spent.contains(commit_hex(coin1.commit)));
    EXPECT_TRUE(view.spent.contains(commit_hex(coin2.commit)));
    EXPECT_TRUE(view.spent.contains(commit_hex(coin3.commit)));
    for (const auto* tx : {&only_a, &twin_a})
      for (const auto& o : tx->outputs) EXPECT_FALSE(view.outputs.contains(commit_hex(o.commit)));
    for (const auto* tx : {&only_b, &twin_b})
      for (const auto& o : tx->outputs) EXPECT_TRUE(view.outputs.contains(commit_hex(o.commit)));
  }
  // Its owner can spend it again; the coin B spent differently cannot be.
  EXPECT_EQ(submit(a.member(1), only_a), only_a.txid().to_string());
  EXPECT_EQ(submit(a.member(1), twin_a),
            "error: \"ledger: input " + commit_hex(coin3.commit) + " does not exist in the UTXO set\"");

  for (auto* n : everyone) EXPECT_EQ(n->stop(), 0) << n->log();
}

}  // namespace
}  // namespace quintaros::node::test_support
