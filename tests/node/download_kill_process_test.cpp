// A node downloading a chain is killed fifty times, each time at a random moment after
// it has reported a saved page. After every kill its directory must load with every
// block the node had reported: the blocks it started the run with, every "extended +N"
// page and every "accepted block H" it logged. A download that reaches the tip starts
// over from an empty directory, so that every kill falls during a download.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <random>
#include <regex>
#include <thread>

#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "support/process_fixture.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;
using consensus::Chain;

constexpr uint64_t kBlocks = 600;
constexpr int kKills = 50;

storage::StoreOptions store_options(const types::Environment& env) {
  storage::StoreOptions options;
  options.env = &storage::Env::posix();
  options.clock = &types::system_clock();
  options.environment = &env;
  return options;
}

// The height the node reported as saved in `log`, given the blocks it started with.
uint64_t reported_saved(const std::string& log, uint64_t start) {
  static const std::regex extended("extended \\+([0-9]+) from ");
  static const std::regex accepted("accepted block ([0-9]+) from ");
  uint64_t height = start;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), extended); it != std::sregex_iterator(); ++it)
    height += std::stoull((*it)[1]);
  for (auto it = std::sregex_iterator(log.begin(), log.end(), accepted); it != std::sregex_iterator(); ++it)
    height = std::max<uint64_t>(height, std::stoull((*it)[1]) + 1);
  return height;
}

TEST(DownloadKillProcess, EveryKillLeavesEveryReportedBlockLoadable) {
#if defined(QUINTAROS_SANITIZED)
  // Fifty downloads of sanitized daemons outlast the test's time limit; where the kills
  // land does not depend on the instrumentation, and the plain build runs them.
  GTEST_SKIP() << "the plain build runs the fifty kills";
#endif
  testing::TempDir work;
  const Chain& chain = storage::test_support::devnet_chain(kBlocks, true);
  types::MapEnvironment env;
  ASSERT_TRUE(storage::ChainStore(store_options(env)).save(work.path() / "source", chain));

  DaemonProcess source(work.path() / "source");
  ASSERT_TRUE(source.wait_for_rpc()) << source.log();
  ASSERT_TRUE(wait_until([&] { return source.call("status").value("loading", true) == false; }, 120s)) << source.log();

  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pause_ms(0, 250);

  const fs::path copy = work.path() / "check";
  std::optional<DaemonProcess> node;
  uint64_t start = 0;  // the blocks the run begins with
  int restarts_from_empty = 0;
  // Each download from empty in a directory (and a log) of its own.
  const auto dir = [&] { return work.path() / ("node-" + std::to_string(restarts_from_empty)); };
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE(kill);
    size_t log_from = 0;
    if (!node) {
      node.emplace(dir(), std::vector<std::string>{"--connect", source.p2p_addr()});
    } else {
      log_from = node->log().size();
      node->restart({"--connect", source.p2p_addr()});
    }
    // At least one page of this run reported, then a moment later the kill.
    ASSERT_TRUE(wait_until([&] { return node->log().find("extended +", log_from) != std::string::npos; }, 60s))
        << node->log().substr(log_from);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    ASSERT_EQ(node->stop(SIGKILL), 128 + SIGKILL);
    const uint64_t reported = reported_saved(node->log().substr(log_from), start);

    // A restart's load, on a copy so that the node's own restart finds the kill's files.
    fs::remove_all(copy);
    fs::copy(dir(), copy, fs::copy_options::recursive);
    auto loaded = storage::ChainStore(store_options(env)).load_or_new(copy, types::NetworkId::Devnet);
    ASSERT_TRUE(loaded) << loaded.error().message;
    const uint64_t count = loaded->block_count();
    ASSERT_GE(count, reported) << node->log().substr(log_from);
    ASSERT_LE(count, kBlocks);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(loaded->tip_hash(), chain.hash_at(count - 1));
    start = count;
    if (count == kBlocks) {
      node.reset();
      fs::remove_all(dir());
      start = 0;
      ++restarts_from_empty;
    }
  }
  RecordProperty("downloads_completed", restarts_from_empty);
  EXPECT_EQ(source.stop(), 0);
}

}  // namespace
}  // namespace quintaros::node::test_support
