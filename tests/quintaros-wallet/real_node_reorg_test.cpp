// The wallet program on a node that reorganises under it, twice. One coin of a shared
// prefix pays the wallet 3 coins on branch A and 5 coins on branch B; the wallet's node
// sits on A, then joins B once B is heavier, then goes back to A once A, mining apart
// meanwhile, is heavier again. Each `sync` must show the balance of the branch its node
// holds at that moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/network_fixture.h"
#include "support/temp_dir.h"
#include "support/wallet_program.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node::test_support::DaemonProcess;
using node::test_support::reading_of;
using node::test_support::wait_until;
using quintaros::testing::field_of;
using quintaros::testing::WalletProgram;

// The prefix coinbase at height 1 is mature (devnet: 10 blocks).
constexpr uint64_t kPrefix = 12;
constexpr uint64_t kCoin = 100'000'000;

std::string rpc_of(const DaemonProcess& node) { return "127.0.0.1:" + std::to_string(node.rpc_port()); }

// Until `follower` holds the tip that `leader` reports at that moment.
bool same_tip(DaemonProcess& leader, DaemonProcess& follower, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto a = reading_of(leader);
        return !a.tip.empty() && a.tip == reading_of(follower).tip;
      },
      limit);
}

// Until `node` has at least two more blocks and more work than `than` reported.
bool outgrows(DaemonProcess& node, const node::test_support::Reading& than, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        const auto r = reading_of(node);
        return r.blocks >= than.blocks + 2 && node::test_support::more_work(r.total_work, than.total_work);
      },
      limit);
}

struct WalletUnderReorg : ::testing::Test {
  quintaros::testing::TempDir work;
  fs::path dir(const std::string& name) const { return work.path() / name; }

  // The wallet's node, started afresh on its directory with new ports and no peer file,
  // so that only `peer` is known to it and the miner it left does not know it.
  std::unique_ptr<DaemonProcess> move_node(std::unique_ptr<DaemonProcess> old, const DaemonProcess& peer) {
    if (old) {
      EXPECT_EQ(old->stop(), 0);
    }
    old.reset();
    fs::remove(dir("node") / "peers.json");
    auto fresh = std::make_unique<DaemonProcess>(dir("node"), std::vector<std::string>{"--connect", peer.p2p_addr()});
    EXPECT_TRUE(fresh->wait_for_rpc() && node::test_support::wait_loaded(*fresh)) << fresh->log();
    return fresh;
  }

  // Syncs until the wallet shows `expected` (the node may still be taking its branch).
  void expect_balance(WalletProgram& w, const std::string& expected) {
    std::string last;
    const bool shown = wait_until(
        [&] {
          const auto r = w.run({"sync"});
          last = r.out + r.err;
          return r.status == 0 && field_of(r.out, "balance........ ") == expected;
        },
        60s);
    EXPECT_TRUE(shown) << "expected " << expected << ", last sync:\n" << last;
  }
};

TEST_F(WalletUnderReorg, BalanceFollowsTheHeavierBranchBackAndForth) {
  // The prefix, mined by A's miner: its seed owns the coin that pays the wallet.
  {
    DaemonProcess p(dir("miner-a"), {"--mine"});
    ASSERT_TRUE(p.wait_for_rpc()) << p.log();
    ASSERT_TRUE(wait_until([&] { return reading_of(p).blocks >= kPrefix; }, 120s)) << p.log();
    ASSERT_EQ(p.stop(), 0);
  }
  for (const auto* name : {"node", "miner-b"}) node::test_support::copy_chain(dir("miner-a"), dir(name));
  const auto owner = node::test_support::miner_wallet(dir("miner-a"));

  DaemonProcess miner_a(dir("miner-a"), {"--mine"});
  DaemonProcess miner_b(dir("miner-b"), {"--mine"});
  ASSERT_TRUE(miner_a.wait_for_rpc() && miner_b.wait_for_rpc()) << miner_a.log() << miner_b.log();
  auto node = move_node(nullptr, miner_a);

  WalletProgram wallet{dir("wallet"), rpc_of(*node)};
  const auto init = wallet.run({"init"});
  ASSERT_EQ(init.status, 0) << init.err;
  const auto address = crypto::Address::decode(field_of(init.out, "address........ "));
  ASSERT_TRUE(address.has_value()) << init.out;

  // The same coin pays the wallet 3 coins on A and 5 on B.
  const auto coin = node::test_support::coinbase_at(*node, 1);
  const auto on_a = testing::pay(owner, coin, *address, 3 * kCoin, 1'000'000, types::NetworkId::Devnet);
  const auto on_b = testing::pay(owner, coin, *address, 5 * kCoin, 1'000'000, types::NetworkId::Devnet);
  ASSERT_EQ(node::test_support::submit(*node, on_a), on_a.txid().to_string());
  ASSERT_EQ(node::test_support::submit(miner_b, on_b), on_b.txid().to_string());
  ASSERT_TRUE(wait_until([&] { return node::test_support::holds_tx(*node, on_a); }, 90s)) << node->log();
  ASSERT_TRUE(wait_until([&] { return node::test_support::holds_tx(miner_b, on_b); }, 90s)) << miner_b.log();
  expect_balance(wallet, "3.00000000 TAVRO");

  // A's miner stops; B mines on until it is heavier, and the wallet's node joins B.
  ASSERT_EQ(miner_a.stop(), 0);
  ASSERT_TRUE(outgrows(miner_b, reading_of(*node), 120s)) << miner_b.log();
  node = move_node(std::move(node), miner_b);
  ASSERT_TRUE(same_tip(miner_b, *node, 120s)) << node->log();
  wallet.rpc = rpc_of(*node);
  expect_balance(wallet, "5.00000000 TAVRO");

  // B's miner stops; A, apart, mines until it is heavier again, and the node goes back.
  ASSERT_EQ(miner_b.stop(), 0);
  miner_a.restart({"--mine"});
  ASSERT_TRUE(miner_a.wait_for_rpc()) << miner_a.log();
  ASSERT_TRUE(outgrows(miner_a, reading_of(*node), 120s)) << miner_a.log();
  node = move_node(std::move(node), miner_a);
  ASSERT_TRUE(same_tip(miner_a, *node, 120s)) << node->log();
  wallet.rpc = rpc_of(*node);
  expect_balance(wallet, "3.00000000 TAVRO");
  // Only A's payment is left, unspent; B's is gone with its branch.
  const auto outputs = wallet.run({"outputs"});
  ASSERT_EQ(outputs.status, 0) << outputs.err;
  const auto lines = quintaros::testing::lines_of(outputs.out);
  ASSERT_EQ(lines.size(), 1u) << outputs.out;
  EXPECT_TRUE(lines[0].starts_with("unspent ") && lines[0].find("3.00000000 TAVRO") != std::string::npos) << lines[0];

  // The miner stops, and both nodes agree on the branch the wallet ended on.
  ASSERT_EQ(miner_a.stop(), 0);
  miner_a.restart();
  ASSERT_TRUE(miner_a.wait_for_rpc()) << miner_a.log();
  EXPECT_TRUE(node::test_support::settled({node.get(), &miner_a}, 60s))
      << node::test_support::describe({node.get(), &miner_a});
  EXPECT_EQ(node->stop(), 0);
  EXPECT_EQ(miner_a.stop(), 0);
}

}  // namespace
}  // namespace quintaros::wallet_app
