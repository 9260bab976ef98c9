// A node far behind catches up along one peer's chain while a second peer holds a
// heavier branch that leaves that chain below where the catch-up already is: the node
// must take back what it applied and end on the heavier branch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process_fixture.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;

constexpr uint64_t kShared = 900;    // heights 0 .. 899 on both chains
constexpr uint64_t kBehind = 1000;   // the first peer's chain, and how far behind the node starts
constexpr uint64_t kHeavier = 1020;  // the second peer's chain: 120 blocks of its own
constexpr uint64_t kBranchSalt = 7;  // moves its timestamps, so its blocks differ

void save_chain(const fs::path& dir, const Chain& chain) {
  types::MapEnvironment env;
  storage::StoreOptions options;
  options.env = &storage::Env::posix();
  options.clock = &types::system_clock();
  options.environment = &env;
  ASSERT_TRUE(storage::ChainStore(options).save(dir, chain));
}

nlohmann::json status_of(DaemonProcess& node) {
  auto s = node.call("status");
  return s.is_object() ? s : nlohmann::json::object();
}

bool ready(DaemonProcess& node) { return status_of(node).value("loading", true) == false; }

TEST(ReorgProcess, ACatchUpAlongOnePeerEndsOnTheOtherPeersHeavierBranch) {
  testing::TempDir work;
  const auto miner = testing::Wallet::from_byte(7);
  Chain shorter = storage::test_support::devnet_chain(kShared);
  Chain heavier = shorter;
  storage::test_support::extend_to(shorter, miner, kBehind);
  storage::test_support::extend_to(heavier, miner, kHeavier, false, kBranchSalt);
  ASSERT_EQ(shorter.hash_at(kShared - 1), heavier.hash_at(kShared - 1));
  ASSERT_NE(shorter.hash_at(kShared), heavier.hash_at(kShared));
  ASSERT_GT(heavier.total_work(), shorter.total_work());
  save_chain(work.path() / "a", shorter);
  save_chain(work.path() / "b", heavier);

  DaemonProcess a(work.path() / "a");
  ASSERT_TRUE(a.wait_for_rpc()) << a.log();
  ASSERT_TRUE(wait_until([&] { return ready(a); }, 300s)) << a.log();
  ASSERT_EQ(status_of(a)["tip"], shorter.tip_hash().to_string());

  // The second peer is named from the start but comes up only once the node has
  // applied blocks of the first peer's chain past the fork.
  const FixedPorts b_ports = reserve_fixed_ports();
  DaemonProcess node(work.path() / "node",
                     {"--connect", a.p2p_addr(), "--connect", "127.0.0.1:" + std::to_string(b_ports.p2p)},
                     {{"QUINTAROS_LOG", "info,quintaros_node=debug"}});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  ASSERT_TRUE(wait_until([&] { return status_of(node).value("blocks", uint64_t{0}) >= kShared + 50; }, 300s))
      << node.log();
  ASSERT_EQ(node.call("get_headers", {{"from", kShared}, {"limit", 1}})["headers"][0]["hash"],
            shorter.hash_at(kShared)->to_string());

  DaemonProcess b(b_ports, work.path() / "b");
  ASSERT_TRUE(b.wait_for_rpc()) << b.log();
  ASSERT_TRUE(wait_until([&] { return ready(b); }, 300s)) << b.log();
  const std::string heavier_tip = heavier.tip_hash().to_string();
  ASSERT_TRUE(wait_until([&] { return status_of(node).value("tip", std::string()) == heavier_tip; }, 300s))
      << node.log();

  const auto end = status_of(node);
  EXPECT_EQ(end["blocks"], kHeavier);
  EXPECT_EQ(end["utxo_root"], status_of(b)["utxo_root"]);
  EXPECT_EQ(end["supply_invariant_ok"], true);
  EXPECT_EQ(node.call("verify_supply").value("ok", false), true);
  EXPECT_EQ(node.call("get_headers", {{"from", kShared}, {"limit", 1}})["headers"][0]["hash"],
            heavier.hash_at(kShared)->to_string());
  EXPECT_EQ(node.stop(), 0);
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

}  // namespace
}  // namespace quintaros::node::test_support
