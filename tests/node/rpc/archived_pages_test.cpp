// A node whose older bodies live in its chain file answers every page of blocks, headers
// and scan outputs exactly as a node that holds every body in memory.
#include <gtest/gtest.h>

#include "consensus/params.h"
#include "node/node_fixture.h"
#include "node/peers/peer_loop.h"
#include "node/rpc/chain_methods.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/scan_feed.h"

namespace quintaros::node {
namespace {

using test_support::NodeFixture;

constexpr uint64_t kBlocks = consensus::kBodyWindow + 60;

TEST(ArchivedPages, EveryPageOfAnArchivedChainIsTheSameAsFromMemory) {
  NodeFixture memory(kBlocks);
  NodeFixture archived(kBlocks);
  ASSERT_TRUE(archived.inner().store.save(archived.dir.path(), archived.inner().chain));
  auto loaded = archived.inner().store.load_or_new(archived.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(loaded) << loaded.error().message;
  archived.inner().chain = std::move(*loaded);
  ASSERT_GT(archived.inner().chain.window_base(), 0u);

  using Method = rpc::MethodResult (*)(const nlohmann::json&, NodeState&);
  struct Call {
    const char* name;
    Method method;
    uint64_t limit;
  };
  const Call calls[] = {
      {"get_blocks", rpc::method_get_blocks, 128},
      {"get_headers", rpc::method_get_headers, 100},
      {"scan_feed", rpc::method_scan_feed, 1024},
  };
  for (const auto& call : calls) {
    for (uint64_t from = 0; from <= kBlocks; from += 37) {
      SCOPED_TRACE(std::string(call.name) + " from " + std::to_string(from));
      const nlohmann::json params = nlohmann::json::parse(
          "{\"from\": " + std::to_string(from) + ", \"limit\": " + std::to_string(call.limit) + "}");
      auto want = call.method(params, *memory.node);
      auto got = call.method(params, *archived.node);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(got->dump(), want->dump());
    }
  }
  // A peer's page of blocks, line for line.
  for (uint64_t from = 0; from < kBlocks; from += 101) {
    SCOPED_TRACE(from);
    for (bool compact : {false, true}) {
      auto want = blocks_answer_line(*memory.node, from, 128, compact);
      auto got = blocks_answer_line(*archived.node, from, 128, compact);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want);
    }
  }
}

}  // namespace
}  // namespace quintaros::node
