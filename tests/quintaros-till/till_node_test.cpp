// The till beside the real programs: the view key the wallet exports gives the wallet's
// address, and a real devnet node (with an RPC token) passes the till's identity checks
// and serves the chain it replays.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/process_fixture.h"
#include "quintaros-till/commands.h"
#include "quintaros-till/replay.h"
#include "quintaros-till/startup.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/json_value.h"
#include "wallet/wallet.h"

namespace quintaros::till_app {
namespace {

using node::test_support::DaemonProcess;
using node::test_support::wait_until;
namespace fs = std::filesystem;

// A till directory holding the view key of a wallet made in `root`.
struct WalletAndTill {
  explicit WalletAndTill(const fs::path& root) {
    auto w = wallet::Wallet::open_at(root / "wallet", types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    if (!w) ADD_FAILURE() << w.error().report();
    address = w->address_string();
    till = root / "till";
    key = root / "view.key";
    fs::create_directory(till);
    fs::permissions(till, fs::perms::owner_all);
    quintaros::testing::write_file(till / ".quintaros-checkout-devnet", "devnet\n");
    quintaros::testing::write_file(key, w->view_key_string() + "\n");
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string address;
  fs::path till, key;
};

TEST(TillAndWallet, TheExportedViewKeyGivesTheWalletsAddress) {
  quintaros::testing::TempDir dir;
  WalletAndTill w(dir.path());
  auto t = start_up("devnet", w.till, w.key);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->address.encode(), w.address);
}

TEST(TillAndNode, ARealNodePassesTheIdentityChecksAndItsChainReplays) {
  quintaros::testing::TempDir dir;
  WalletAndTill w(dir.path());
  DaemonProcess daemon(dir.path() / "node", {"--mine"}, {{"QR_RPC_TOKEN", "till-secret-of-at-least-thirty-two-chars"}});
  const std::string rpc = "127.0.0.1:" + std::to_string(daemon.rpc_port());
  auto t = start_up("devnet", w.till, w.key);
  ASSERT_TRUE(t.has_value());
  const types::MapEnvironment with_token =
      types::MapEnvironment().set("QR_RPC_TOKEN", "till-secret-of-at-least-thirty-two-chars");
  const NodeCall node = [&](std::string_view method, const types::JsonAny& params) {
    return till_app::rpc(rpc, method, params, with_token);
  };
  ASSERT_TRUE(wait_until([&] { return daemon.running() && node("status", types::JsonAny::object({})).has_value(); },
                         std::chrono::seconds(30)))
      << daemon.log();

  // Without the token the node refuses; with it "status" answers.
  auto refused = till_app::rpc(rpc, "status", types::JsonAny::object({}), types::MapEnvironment());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), msg::kNodeRefused);
  ASSERT_TRUE(node("status", types::JsonAny::object({})).has_value());

  // A node that does not serve blocks yet is refused at its first page; one that does is
  // replayed once it has mined a few blocks.
  const auto page = node("get_blocks", types::JsonAny::object({{"from", 0}, {"limit", 1}}));
  const types::SystemClock clock;
  if (!page) {
    auto r = replay(node, t->key, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), msg::kNodeRefused);
    GTEST_SKIP() << "this node does not serve get_blocks";
  }
  ASSERT_TRUE(wait_until(
      [&] {
        auto s = node("status", types::JsonAny::object({}));
        return s && types::json_tree(*s).value("tip_height", uint64_t{0}) >= 3;
      },
      std::chrono::seconds(60)));
  auto r = replay(node, t->key, clock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_GE(r->tip, 3u);
  EXPECT_TRUE(r->incoming.empty());  // the miner pays itself, never the till
}

}  // namespace
}  // namespace quintaros::till_app
