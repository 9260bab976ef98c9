#include "node/persistence.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "node/chain_load.h"
#include "node/node_fixture.h"
#include "support/files.h"

namespace quintaros::node {
namespace {

namespace fs = std::filesystem;
using test_support::NodeFixture;

TEST(Persist, SavesTheChainAndThePeerFile) {
  NodeFixture f(4);
  // Configured and confirmed peers are kept; one only learned from a peer is not.
  f.inner().configured_peers = {"198.51.100.2:17893"};
  f.inner().confirmed_peers = {"198.51.100.1:17893"};
  f.inner().learned_peers = {"198.51.100.1:17893", "198.51.100.3:17893"};
  persist_pass(*f.node, f.dir.path());
  auto loaded = f.inner().store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->block_count(), 4u);
  EXPECT_EQ(testing::read_file(f.dir.path() / "peers.json"), "[\n  \"198.51.100.1:17893\",\n  \"198.51.100.2:17893\"\n]");
  EXPECT_EQ(load_known_peers(storage::Env::posix(), f.dir.path()), (std::vector<std::string>{"198.51.100.1:17893", "198.51.100.2:17893"}));
}

// The placeholder of a background load must never be written over the file being
// loaded; the peer file still is.
TEST(Persist, NeverSavesThePlaceholder) {
  NodeFixture f(0);
  testing::write_file(f.dir.path() / "blocks.bin", "foreign bytes");
  f.inner().loading = true;
  f.inner().learned_peers = {"198.51.100.1:17893"};
  persist_pass(*f.node, f.dir.path());
  EXPECT_EQ(testing::read_file(f.dir.path() / "blocks.bin"), "foreign bytes");
  EXPECT_FALSE(fs::exists(f.dir.path() / "chain-meta.json"));
  EXPECT_TRUE(fs::exists(f.dir.path() / "peers.json"));
}

TEST(Persist, PrunesBeforeSaving) {
  NodeFixture f(6);
  f.inner().prune = 4;
  ASSERT_TRUE(f.inner().persist());
  EXPECT_EQ(f.inner().chain.base_height(), 2u);
  ASSERT_TRUE(f.inner().persist());  // nothing more to drop
  EXPECT_EQ(f.inner().chain.base_height(), 2u);
}

TEST(ClockWatch, ForwardJumpsHoldMiningAndTheRateIsSampled) {
  struct Case {
    int64_t step;
    bool holds;
  };
  const Case cases[] = {{1, false}, {60, false}, {61, true}, {-3600, false}, {7200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    NodeFixture f(2);
    auto& in = f.inner();
    in.best_peer_height = 9;
    in.best_peer_seen = f.clock->now_unix();
    const uint64_t tips = in.tip_counter->load();
    const uint64_t now = static_cast<uint64_t>(static_cast<int64_t>(f.clock->now_unix()) + c.step);
    f.clock->set_unix(now);
    in.hash_counter->store(500);
    clock_tick(*f.node);
    EXPECT_EQ(in.last_clock_tick, now);
    EXPECT_EQ(in.tip_counter->load(), tips + (c.holds ? 1 : 0));
    EXPECT_EQ(in.best_peer_height, c.holds ? 0u : 9u);
    EXPECT_EQ(in.hashrate, 500u);
    in.hash_counter->store(530);
    clock_tick(*f.node);
    EXPECT_EQ(in.hashrate, 30u);
  }
}

TEST(ClockWatch, AJumpOnAnEmptyChainOnlyMovesTheTick) {
  NodeFixture f(0);
  const uint64_t tips = f.inner().tip_counter->load();
  f.clock->set_unix(f.clock->now_unix() + 1000);
  clock_tick(*f.node);
  EXPECT_EQ(f.inner().tip_counter->load(), tips);
  EXPECT_EQ(f.inner().last_clock_tick, f.clock->now_unix());
}

TEST(ChainLoad, ProgressIsRecordedOnlyWhileLoading) {
  NodeFixture f(0);
  Shutdown shutdown;
  f.inner().loading = true;
  EXPECT_TRUE(record_load_progress(*f.node, shutdown, 0, 300));
  EXPECT_EQ(f.inner().load_done, 1u);  // 0 is shown as 1
  EXPECT_EQ(f.inner().load_total, 300u);
  EXPECT_TRUE(record_load_progress(*f.node, shutdown, 128, 300));
  EXPECT_EQ(f.inner().load_done, 128u);
  f.inner().loading = false;
  EXPECT_TRUE(record_load_progress(*f.node, shutdown, 256, 300));
  EXPECT_EQ(f.inner().load_done, 128u);
  f.inner().loading = true;
  shutdown.request();
  EXPECT_FALSE(record_load_progress(*f.node, shutdown, 290, 300));  // the load is told to stop
  EXPECT_EQ(f.inner().load_done, 128u);
}

}  // namespace
}  // namespace quintaros::node
