// The wallet killed at random moments of `sync` and `send` against a real
// mining node: the seed and database always open afterwards, and every coin of
// the wallet that the chain shows spent is covered by a sent line, so no send
// the node took is forgotten.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "consensus/blocks.h"
#include "support/process_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json_value.h"
#include "wallet/wallet.h"

namespace quintaros::wallet_app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using node::test_support::DaemonProcess;
using node::test_support::wait_until;

uint64_t blocks(DaemonProcess& node) {
  const auto s = node.call("status");
  return s.is_object() && s.contains("blocks") && s["blocks"].is_number() ? s["blocks"].get<uint64_t>() : 0;
}

// The commitments every block of the node's chain spends.
std::set<crypto::Commitment> spent_on_chain(DaemonProcess& node) {
  std::set<crypto::Commitment> spent;
  for (uint64_t from = 0;;) {
    const auto page = node.call("get_blocks", {{"from", from}, {"limit", 64}});
    if (!page.is_array() || page.empty()) break;
    for (const auto& b : page) {
      auto block = types::from_json_value<consensus::Block>(b);
      if (!block) {
        ADD_FAILURE() << block.error().to_string();
        return spent;
      }
      for (const auto& in : block->body.inputs) spent.insert(in.commit);
    }
    from += page.size();
  }
  return spent;
}

TEST(RealNodeKill, SeedDatabaseAndSentLinesSurviveKillsDuringSyncAndSend) {
  quintaros::testing::TempDir work;
  const fs::path node_dir = work.path() / "node";
  DaemonProcess node(node_dir, {"--mine"});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= 12; }, 90s)) << node.log();
  const fs::path dir = work.path() / "wallet";
  fs::create_directories(dir);
  fs::copy_file(node_dir / "miner.seed", dir / "wallet.seed");
  fs::permissions(dir / "wallet.seed", fs::perms::owner_read | fs::perms::owner_write);
  const std::string seed = quintaros::testing::read_file(dir / "wallet.seed");
  std::string address;
  {
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value()) << w.error().report();
    address = w->address_string();
  }

  const std::string bin = std::string(QUINTAROS_BIN_DIR) + "/quintaros-wallet";
  const std::vector<std::string> base = {"--network",  "devnet", "--datadir",
                                         dir.string(), "--rpc",  "127.0.0.1:" + std::to_string(node.rpc_port())};
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C", "NO_COLOR=1", "HOME=" + work.path().string()};
  auto run_to_end = [&](std::vector<std::string> args) {
    std::vector<std::string> all = base;
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = quintaros::testing::spawn_silent(bin, all, env);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run_to_end({"sync"}), 0);
  // One whole send, timed: kill moments span at least twice its length, so that a slow
  // build or a loaded machine still kills sends half-way (and its spends are checked too).
  int window_us = 250'000;
  {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_to_end({"send", "--to", address, "--amount", "1", "--memo", "kill test"}), 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    window_us = std::max<int>(window_us, static_cast<int>(2 * took.count()));
  }

  std::mt19937 rng(4);
  int finished = 0, leftover_temporaries = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  int round = 0;
  for (; round < 100 && std::chrono::steady_clock::now() < end; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args = base;
    if (rng() % 2) {
      args.insert(args.end(), {"send", "--to", address, "--amount", "1", "--memo", "kill test"});
    } else {
      args.push_back("sync");
    }
    const pid_t pid = quintaros::testing::spawn_silent(bin, args, env);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % static_cast<unsigned>(window_us)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) ++finished;

    EXPECT_EQ(quintaros::testing::read_file(dir / "wallet.seed"), seed);
    const fs::path tmp_db = dir / "wallet.seed.outputs.json.tmp";
    const bool leftover = fs::exists(tmp_db);
    if (leftover) ++leftover_temporaries;
    // Killed inside a save or not, the wallet opens without a hand repair; a
    // leftover temporary is set aside, not lost.
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    ASSERT_TRUE(w.has_value()) << w.error().report();
    EXPECT_EQ(w->notices().size(), leftover ? 1u : 0u);
    EXPECT_FALSE(fs::exists(tmp_db));
  }

  // Let the node mine what it took, then compare the chain with the sent lines.
  const uint64_t now = blocks(node);
  ASSERT_TRUE(wait_until([&] { return blocks(node) >= now + 2; }, 60s));
  const auto spent = spent_on_chain(node);
  auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(w.has_value()) << w.error().report();
  std::set<crypto::Commitment> covered;
  for (const auto& h : w->file().history)
    if (h.direction == wallet::Direction::Sent) covered.insert(h.spent_commits.begin(), h.spent_commits.end());
  int spent_own = 0;
  for (const auto& o : w->file().outputs) {
    if (!spent.contains(o.commit)) continue;
    ++spent_own;
    EXPECT_TRUE(covered.contains(o.commit)) << "a spend of " << o.commit.to_hex() << " has no sent line";
  }
  EXPECT_GT(spent_own, 0) << "no send reached the chain, so nothing was checked";

  // Sends cut off before the node kept them are offered again by each sync: once the
  // node has mined what it took, no coin stays held that a fresh restore of the seed
  // sees unspent.
  const fs::path restored_dir = work.path() / "restored";
  fs::create_directories(restored_dir);
  quintaros::testing::write_file(restored_dir / "wallet.seed", seed);
  const std::vector<std::string> restored_base = {
      "--network", "devnet", "--datadir", restored_dir.string(), "--rpc", "127.0.0.1:" + std::to_string(node.rpc_port())};
  std::vector<crypto::Commitment> held_for_ever;
  const bool settled = wait_until(
      [&] {
        if (run_to_end({"sync"}) != 0) return false;
        const uint64_t at = blocks(node);
        if (!wait_until([&] { return blocks(node) >= at + 1; }, 30s)) return false;
        std::vector<std::string> sync_restored = restored_base;
        sync_restored.push_back("sync");
        int status = 0;
        ::waitpid(quintaros::testing::spawn_silent(bin, sync_restored, env), &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
        auto killed = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
        auto restored = wallet::Wallet::open_at(restored_dir, types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
        if (!killed || !restored) return false;
        std::set<crypto::Commitment> unspent_on_chain;
        for (const auto& o : restored->file().outputs)
          if (!o.spent) unspent_on_chain.insert(o.commit);
        held_for_ever.clear();
        for (const auto& c : killed->pending_input_commits())
          if (unspent_on_chain.contains(c)) held_for_ever.push_back(c);
        return held_for_ever.empty();
      },
      120s);
  EXPECT_TRUE(settled) << held_for_ever.size() << " coin(s) held that the chain shows unspent";
  RecordProperty("rounds", round);
  RecordProperty("finished_runs", finished);
  RecordProperty("leftover_temporaries", leftover_temporaries);
  RecordProperty("spent_own_outputs", spent_own);
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace
}  // namespace quintaros::wallet_app
