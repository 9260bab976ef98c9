// A node whose older bodies live in its chain file answers every page of blocks, headers
// and scan outputs exactly as a node that holds every body in memory.
#include <gtest/gtest.h>

#include "consensus/params.h"
#include "node/block_texts.h"
#include "node/node_fixture.h"
#include "node/peers/peer_loop.h"
#include "node/rpc/chain_methods.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/scan_feed.h"
#include "storage/chain_fixture.h"
#include "storage/codec.h"
#include "storage/store_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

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

  using Method = rpc::MethodResult (*)(const types::JsonAny&, NodeState&);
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
      const auto params = types::JsonAny::parse(
          "{\"from\": " + std::to_string(from) + ", \"limit\": " + std::to_string(call.limit) + "}");
      ASSERT_TRUE(params);
      auto want = call.method(*params, *memory.node);
      auto got = call.method(*params, *archived.node);
      ASSERT_TRUE(want && got);
      EXPECT_EQ(*got, *want);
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

// Counts ranged reads, those of archived bodies.
class CountingEnv final : public storage::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(storage::Env::posix()) {}
  storage::IoResult<types::Bytes> read_at(const std::filesystem::path& p, uint64_t offset, uint64_t length) override {
    ++reads;
    return EnvWrapper::read_at(p, offset, length);
  }
  int reads = 0;
};

TEST(ArchivedPages, APageReadsEachRunOfArchivedBodiesOnceCutsByItsRuleAndKeepsTheTexts) {
  const consensus::Chain& memory = storage::test_support::devnet_chain(kBlocks);
  testing::TempDir dir;
  ASSERT_TRUE(storage::test_support::test_store().save(dir.path(), memory));
  CountingEnv env;
  auto chain = storage::test_support::test_store(env).load_or_new(dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(chain) << chain.error().message;
  const uint64_t window = chain->window_base();
  ASSERT_GT(window, 40u);

  // Every block weighs 1, so the budget alone says how many blocks a page holds.
  const auto one = [](const BlockShape&) -> uint64_t { return 1; };
  BlockTextCache cache;
  struct Case {
    const char* name;
    uint64_t from;
    PageRule rule;
    uint64_t blocks;
    int reads;
  };
  // In order: each case finds the texts the ones before it kept.
  const Case cases[] = {
      {"the budget ends the page inside an archived run", 0, {128, 5, one}, 5, 1},
      {"the same page again, from kept texts", 0, {128, 5, one}, 5, 0},
      {"kept texts, then the rest of the run", 3, {10, 100, one}, 10, 1},
      {"across the window's start", window - 4, {8, 100, one}, 8, 1},
      {"two kept texts", 20, {2, 100, one}, 2, 1},
      {"the kept texts split the archived heights into two runs", 18, {6, 100, one}, 6, 2},
      {"the block count ends the page", 30, {3, 100, one}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.reads = 0;
    PageTexts page(cache, BlockForm::Rpc, c.rule);
    page.take(*chain, c.from);
    const auto got = page.finish();
    EXPECT_FALSE(got.error);
    EXPECT_EQ(env.reads, c.reads);
    ASSERT_EQ(got.texts.size(), c.blocks);
    for (uint64_t i = 0; i < c.blocks; ++i) {
      EXPECT_EQ(got.texts[i]->text, write_block_text(memory.blocks()[c.from + i], BlockForm::Rpc).text) << c.from + i;
    }
  }

  // A body cut from the file: the page ends before the run it lies in, with the error.
  const auto file = dir.path() / "blocks.bin";
  const auto bytes = testing::read_file(file);
  const auto bounds = storage::codec::scan_boundaries(types::as_bytes(bytes), storage::codec::Format::Binary);
  testing::write_file(file, std::string_view(bytes).substr(0, bounds.starts[34]));
  PageTexts page(cache, BlockForm::Rpc, {10, 100, one});
  page.take(*chain, 28);  // 28..29 read, 30..32 kept, 33..37 a run past the cut
  const auto got = page.finish();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(*got.error, consensus::ConsensusError::archive_unreadable(33));
  EXPECT_EQ(got.texts.size(), 5u);
}

}  // namespace
}  // namespace quintaros::node
