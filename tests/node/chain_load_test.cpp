// The background load of a chain file this installation did not validate, on a node
// started in-process with shortened timings.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "node/node_handle.h"
#include "support/process_fixture.h"
#include "node/rpc/dispatch.h"
#include "storage/chain_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kBlocks = 300;

struct ForeignChain : ::testing::Test {
  testing::TempDir dir;
  types::MapEnvironment env;
  consensus::Chain chain = storage::test_support::devnet_chain(kBlocks);
  std::string chain_bytes, meta_bytes;

  void SetUp() override {
    storage::StoreOptions options;
    options.env = &storage::Env::posix();
    options.clock = &types::system_clock();
    options.environment = &env;
    ASSERT_TRUE(storage::ChainStore(options).save(dir.path(), chain));
    // Another installation validated these files.
    testing::write_file(dir.path() / "install-id", std::string(64, 'e'));
    chain_bytes = testing::read_file(dir.path() / "blocks.bin");
    meta_bytes = testing::read_file(dir.path() / "chain-meta.json");
  }

  NodeSeams seams(Timings timings) {
    NodeSeams s;
    s.files = &storage::Env::posix();
    s.env = &env;
    s.clock = &types::system_clock();
    s.processors = 2;
    s.timings = timings;
    s.store.replay_threads = 1;  // a slow replay, so the test sees it run
    return s;
  }
  NodeConfig config() {
    NodeConfig c;
    c.datadir = dir.path();
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:0";
    c.rpc_listen = "127.0.0.1:" + std::to_string(test_support::free_port());
    c.proxy = "off";
    return c;
  }
  bool loading(NodeHandle& node) {
    NodeLock lock(*node.inner());
    return node.inner()->inner.loading;
  }
};

TEST_F(ForeignChain, ShutdownDuringTheReplayEndsInTimeAndChangesNoChainFile) {
  // How long the whole replay takes here; an uncancelled load would hold the join
  // that long, a cancelled one at most one page of 128 blocks.
  const auto l0 = std::chrono::steady_clock::now();
  {
    storage::StoreOptions options;
    options.env = &storage::Env::posix();
    options.clock = &types::system_clock();
    options.environment = &env;
    options.replay_threads = 1;
    ASSERT_TRUE(storage::ChainStore(options).load_or_new_with_progress(
        dir.path(), types::NetworkId::Devnet, [](uint64_t, uint64_t) { return true; }));
  }
  const auto full = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - l0);
  ASSERT_EQ(testing::read_file(dir.path() / "blocks.bin"), chain_bytes);
  ASSERT_EQ(testing::read_file(dir.path() / "chain-meta.json"), meta_bytes);  // a load writes nothing
  // A cancelled replay stops at the end of its first page, under half of the whole one;
  // the bounds leave room for a machine that slows down between the two runs, and a
  // replay that ran to its end would leave the node loaded (checked below).
  Timings t;
  t.shutdown_deadline = full * 2;
  auto node = NodeHandle::start(config(), seams(t));
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE(test_support::wait_until([&] { return node->status_snapshot().load_total == kBlocks; }, 10s));
  ASSERT_TRUE(loading(*node));
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = node->shutdown();
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, full * 2);
  EXPECT_TRUE(loading(*node));
  {
    NodeLock lock(*node->inner());
    EXPECT_LT(node->inner()->inner.load_done, kBlocks);  // stopped at a page's end
  }
  EXPECT_TRUE(fs::exists(dir.path() / "peers.json"));
  EXPECT_EQ(testing::read_file(dir.path() / "blocks.bin"), chain_bytes);
  EXPECT_EQ(testing::read_file(dir.path() / "chain-meta.json"), meta_bytes);
}

TEST_F(ForeignChain, LoadsBehindThePlaceholderAndNothingSavesThePlaceholder) {
  Timings t;
  t.persist_period = 10ms;  // the persist thread ticks many times during the replay
  auto node = NodeHandle::start(config(), seams(t));
  ASSERT_TRUE(node) << node.error().message;
  std::set<uint64_t> progress;
  bool saw_loading = false;
  const auto tip = chain.tip_hash().to_string();
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        auto res = rpc::dispatch(rpc::RpcReq{"status", nullptr, 1, std::nullopt}, *node->inner());
        if (!res.result) return false;
        if (nlohmann::json::parse(*res.result)["loading"] == false) return true;
        saw_loading = true;
        progress.insert(nlohmann::json::parse(*res.result)["blocks"].get<uint64_t>());
        EXPECT_EQ(nlohmann::json::parse(*res.result)["supply_invariant_ok"], false);
        EXPECT_EQ(testing::read_file(dir.path() / "blocks.bin"), chain_bytes);
        EXPECT_EQ(testing::read_file(dir.path() / "chain-meta.json"), meta_bytes);
        return false;
      },
      60s));
  EXPECT_TRUE(saw_loading);
  EXPECT_GE(progress.size(), 2u);  // the count moved while loading
  const auto s = node->status_snapshot();
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.blocks, kBlocks);
  EXPECT_EQ(s.tip, tip);
  EXPECT_TRUE(s.supply_ok);
  // Installed and saved: the record now names this installation (the persistence thread
  // writes it after the load reports its end).
  EXPECT_TRUE(test_support::wait_until([&] { return testing::read_file(dir.path() / "chain-meta.json") != meta_bytes; }, 10s));
  ASSERT_TRUE(node->shutdown());
  storage::StoreOptions options;
  options.env = &storage::Env::posix();
  options.clock = &types::system_clock();
  options.environment = &env;
  EXPECT_TRUE(storage::ChainStore(options).is_own_file_trusted(dir.path()));
}

TEST_F(ForeignChain, AFailedLoadKeepsTheNodeLoadingAndSaysWhy) {
  testing::write_file(dir.path() / "blocks.bin", chain_bytes.substr(0, chain_bytes.size() / 2) + "garbage");
  auto node = NodeHandle::start(config(), seams(Timings{}));
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE(test_support::wait_until([&] { return node->status_snapshot().last_dial_error.has_value(); }, 60s));
  const auto s = node->status_snapshot();
  EXPECT_TRUE(s.loading);
  EXPECT_TRUE(s.last_dial_error->starts_with("chain load: ")) << *s.last_dial_error;
  ASSERT_TRUE(node->shutdown());
}

}  // namespace
}  // namespace quintaros::node
