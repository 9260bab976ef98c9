// Eight real devnet daemons, three of them mining, while random nodes are killed with
// SIGKILL and started again on their old data directories and payments arrive
// throughout. Once the kills stop, every node must come back and the network settle on
// one chain: the same tip, the same UTXO root and an intact supply everywhere.
//
// QUINTAROS_CHAOS_SECONDS sets how long the kills go on (120 by default), so a longer
// run can be made by hand; QUINTAROS_CHAOS_SEED repeats the run a failure names.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "consensus/blocks.h"
#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "support/process_fixture.h"
#include "support/mining.h"
#include "support/temp_dir.h"
#include "types/bytes.h"
#include "types/json_value.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kNodes = 8;
constexpr std::array<size_t, 3> kMiners = {0, 3, 5};
// Node i dials these offsets: a ring with chords, so that the network stays connected
// while any two nodes are down.
constexpr std::array<size_t, 2> kDials = {1, 3};
constexpr size_t kMostDown = 2;
constexpr uint64_t kWarmBlocks = 30;  // matured coinbases to pay from

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

std::string tail(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

testing::Wallet wallet_from_seed_file(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  in >> text;
  auto bytes = types::from_hex(text);
  std::array<uint8_t, 32> seed{};
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), seed.begin());
  else ADD_FAILURE() << "miner seed " << file << ": " << text;
  auto keys = crypto::WalletKeys::from_seed(seed);
  auto address = keys.address();
  return testing::Wallet{std::move(keys), address};
}

struct ChaosNode {
  fs::path dir;
  FixedPorts ports;
  std::vector<std::string> args;
  std::unique_ptr<DaemonProcess> process;
  size_t starts = 0;
  // What it reported just before its last kill: every block of it had been saved.
  std::optional<uint64_t> blocks_at_kill;

  bool up() const { return process != nullptr; }
  nlohmann::json status() const {
    if (!process) return nullptr;
    auto s = process->call("status");
    return s.is_object() ? s : nlohmann::json(nullptr);
  }
};

class ChaosProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = env_number("QUINTAROS_CHAOS_SEED", std::random_device{}());
    rng_.seed(seed_);
    for (size_t i = 0; i < kNodes; ++i) {
      nodes_[i].dir = work_.path() / ("n" + std::to_string(i));
      nodes_[i].ports = reserve_fixed_ports();
    }
    for (size_t i = 0; i < kNodes; ++i) {
      for (size_t d : kDials) {
        nodes_[i].args.push_back("--connect");
        nodes_[i].args.push_back("127.0.0.1:" + std::to_string(nodes_[(i + d) % kNodes].ports.p2p));
      }
    }
    for (size_t m : kMiners) nodes_[m].args.push_back("--mine");
  }

  // Starts node i on its data directory; false when it did not come up answering. After
  // a kill it must resume from its own files, with no fewer blocks than it last reported.
  bool start(size_t i) {
    ChaosNode& n = nodes_[i];
    n.process = std::make_unique<DaemonProcess>(n.ports, n.dir, n.args);
    ++n.starts;
    if (!n.process->wait_for_rpc(60s)) {
      ADD_FAILURE() << "node " << i << " did not come back (start " << n.starts << ")\n" << tail(n.process->log());
      return false;
    }
    if (!n.blocks_at_kill) return true;
    nlohmann::json s;
    if (!wait_until(
            [&] {
              s = n.status();
              return s.is_object() && !s.value("loading", true);
            },
            120s)) {
      ADD_FAILURE() << "node " << i << " did not load its chain (start " << n.starts << ")\n" << tail(n.process->log());
      return false;
    }
    EXPECT_GE(s.value("blocks", uint64_t{0}), *n.blocks_at_kill)
        << "node " << i << " restarted on fewer blocks than it held when killed";
    return true;
  }

  void kill(size_t i) {
    ChaosNode& n = nodes_[i];
    const auto s = n.status();
    n.blocks_at_kill.reset();
    if (s.is_object() && !s.value("loading", true)) n.blocks_at_kill = s.value("blocks", uint64_t{0});
    EXPECT_EQ(n.process->stop(SIGKILL), 128 + SIGKILL) << "node " << i;
    n.process.reset();
    ++kills_;
  }

  // A payment from one of the miners' outputs, matured, on a random running node.
  void try_payment() {
    std::vector<size_t> up;
    for (size_t i = 0; i < kNodes; ++i)
      if (nodes_[i].up()) up.push_back(i);
    if (up.empty()) return;
    DaemonProcess& node = *nodes_[up[rng_() % up.size()]].process;
    const auto s = node.call("status");
    if (!s.is_object() || s.value("loading", true)) return;
    const uint64_t tip = s.value("tip_height", uint64_t{0});
    if (tip < 12 + 1) return;
    std::uniform_int_distribution<uint64_t> pick(tip > 60 ? tip - 60 : 1, tip - 12);
    const auto page = node.call("get_blocks", {{"from", pick(rng_)}, {"limit", 1}});
    if (!page.is_array() || page.empty()) return;
    auto block = types::from_json_value<consensus::Block>(page.at(0));
    if (!block) return;
    for (const auto& coin : block->body.outputs) {
      const std::string commit = types::to_hex(coin.commit.bytes);
      if (used_.contains(commit)) continue;
      for (const auto& w : wallets_) {
        if (!crypto::stealth::scan_output(w.keys.scan_secret(), w.address.spend_public, coin)) continue;
        used_.insert(commit);
        const auto tx = testing::pay(w, coin, payee_.address, 50'000'000, 1'000'000, types::NetworkId::Devnet);
        const auto answer = node.call("submit_tx", {{"tx", types::to_json_value(tx)}});
        ++submitted_;
        if (answer.is_object() && answer.value("accepted", false)) accepted_.insert(commit);
        return;
      }
    }
  }

  // True when every node runs, has loaded its chain and reports the same tip and UTXO
  // root with the supply intact.
  bool settled(std::string& why) {
    std::optional<nlohmann::json> first;
    for (size_t i = 0; i < kNodes; ++i) {
      const auto s = nodes_[i].status();
      if (s.is_null()) {
        why = "node " + std::to_string(i) + " does not answer";
        return false;
      }
      if (s.value("loading", true) || !s.value("supply_invariant_ok", false)) {
        why = "node " + std::to_string(i) + ": " + s.dump();
        return false;
      }
      if (!first) {
        first = s;
        continue;
      }
      if (s["tip"] != (*first)["tip"] || s["utxo_root"] != (*first)["utxo_root"]) {
        why = "node 0 at " + (*first)["tip_height"].dump() + " " + (*first)["tip"].dump() + ", node " +
              std::to_string(i) + " at " + s["tip_height"].dump() + " " + s["tip"].dump();
        return false;
      }
    }
    return true;
  }

  // Inputs spent on node 0's chain.
  std::set<std::string> spent_on_chain() {
    std::set<std::string> out;
    uint64_t from = 0;
    for (int pages = 0; pages < 1000; ++pages) {
      const auto chunk = nodes_[0].process->call("scan_feed", {{"from", from}, {"limit", 1024}});
      if (!chunk.is_object() || chunk.value("blocks", uint64_t{0}) == 0) break;
      for (const auto& s : chunk["spent"]) out.insert(s.get<std::string>());
      from = chunk["scanned_to"].get<uint64_t>() + 1;
    }
    return out;
  }

  std::string logs() const {
    std::string out;
    for (size_t i = 0; i < kNodes; ++i) {
      if (!nodes_[i].process) continue;
      out += "--- node " + std::to_string(i) + "\n" + tail(nodes_[i].process->log()) + "\n";
    }
    return out;
  }

  testing::TempDir work_;
  uint64_t seed_ = 0;
  std::mt19937_64 rng_;
  std::array<ChaosNode, kNodes> nodes_;
  std::vector<testing::Wallet> wallets_;
  testing::Wallet payee_ = testing::Wallet::from_byte(44);
  std::set<std::string> used_;
  std::set<std::string> accepted_;
  size_t submitted_ = 0;
  size_t kills_ = 0;
};

TEST_F(ChaosProcess, KillsAndRestartsEndOnOneChainEverywhere) {
  SCOPED_TRACE("chaos seed " + std::to_string(seed_) + " (QUINTAROS_CHAOS_SEED repeats it)");
  const auto chaos_time = std::chrono::seconds(env_number("QUINTAROS_CHAOS_SECONDS", 120));

  // Every node starts on the same first blocks, mined by one miner alone. Miners that
  // start on empty chains each mine a block 0 of their own, and no two of those share
  // an ancestor to settle on.
  const size_t first = kMiners[0];
  ASSERT_TRUE(start(first));
  ASSERT_TRUE(wait_until(
      [&] {
        const auto s = nodes_[first].status();
        return s.is_object() && s.value("blocks", uint64_t{0}) >= kWarmBlocks;
      },
      300s))
      << logs();
  ASSERT_EQ(nodes_[first].process->stop(), 0) << logs();
  nodes_[first].process.reset();
  for (size_t i = 0; i < kNodes; ++i) {
    if (i == first) continue;
    fs::create_directories(nodes_[i].dir);
    // The chain files and the installation record, which lets each load them at once.
    for (const auto& e : fs::directory_iterator(nodes_[first].dir)) {
      const auto name = e.path().filename().string();
      if (e.is_regular_file() && name != ".quintaros-lock" && name != "miner.seed" && name != "peers.json")
        fs::copy_file(e.path(), nodes_[i].dir / name);
    }
  }
  for (size_t i = 0; i < kNodes; ++i) ASSERT_TRUE(start(i));
  for (size_t m : kMiners) wallets_.push_back(wallet_from_seed_file(nodes_[m].dir / "miner.seed"));

  std::uniform_int_distribution<int> gap_ms(2000, 5000);
  const auto chaos_end = Clock::now() + chaos_time;
  auto next_event = Clock::now() + std::chrono::milliseconds(gap_ms(rng_));
  while (Clock::now() < chaos_end) {
    try_payment();
    if (Clock::now() < next_event) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    next_event = Clock::now() + std::chrono::milliseconds(gap_ms(rng_));
    std::vector<size_t> up, down;
    for (size_t i = 0; i < kNodes; ++i) (nodes_[i].up() ? up : down).push_back(i);
    // Bring one back when the most are down, and otherwise at even odds.
    if (!down.empty() && (down.size() >= kMostDown || rng_() % 2 == 0)) {
      ASSERT_TRUE(start(down[rng_() % down.size()])) << logs();
    } else {
      kill(up[rng_() % up.size()]);
    }
  }
  for (size_t i = 0; i < kNodes; ++i) {
    if (!nodes_[i].up()) {
      ASSERT_TRUE(start(i)) << logs();
    }
  }
  ASSERT_GT(kills_, 0u);

  std::string why;
  ASSERT_TRUE(wait_until([&] { return settled(why); }, 300s)) << why << "\n" << logs();
  for (size_t i = 0; i < kNodes; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_EQ(nodes_[i].process->call("verify_supply").value("ok", false), true);
    const std::string log = nodes_[i].process->log();
    EXPECT_EQ(log.find("chain load failed"), std::string::npos) << tail(log);
  }
  // Payments went in throughout; at least one of them must be on the chain.
  EXPECT_GT(submitted_, 0u);
  const auto spent = spent_on_chain();
  size_t mined = 0;
  for (const auto& c : accepted_) mined += spent.contains(c) ? 1 : 0;
  EXPECT_GT(mined, 0u) << accepted_.size() << " accepted of " << submitted_;
  std::cout << "chaos seed " << seed_ << ": " << kills_ << " kills, " << submitted_ << " payments submitted, "
            << accepted_.size() << " accepted, " << mined << " on the final chain at height "
            << nodes_[0].status()["tip_height"] << "\n";

  for (auto& n : nodes_) EXPECT_EQ(n.process->stop(), 0);
}

}  // namespace
}  // namespace quintaros::node::test_support
