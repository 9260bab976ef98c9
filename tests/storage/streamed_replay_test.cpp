// A full replay streams the chain file: it reads it front to back in pieces no larger
// than the read buffer, never whole, and gives the chain and the progress reports of a
// replay of every block at once; a replay fed a part at a time reports as one run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chain_fixture.h"
#include "counting_env.h"
#include "consensus/params.h"
#include "storage/codec.h"
#include "storage/data_files.h"
#include "storage/detail/frame_stream.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using codec::Format;
using consensus::Block;
using consensus::Chain;
using Reports = std::vector<std::pair<uint64_t, uint64_t>>;

constexpr uint64_t kBlocks = consensus::kBodyWindow + 40;

const Chain& mined() { return test_support::devnet_chain(kBlocks, true); }

using test_support::CountingEnv;

// What a replay of `count` blocks from nothing reports: (0, n), each page of 128, the last.
Reports expected_reports(uint64_t count) {
  Reports out{{0, count}};
  for (uint64_t done = consensus::kPageSize; done < count; done += consensus::kPageSize) out.emplace_back(done, count);
  out.emplace_back(count, count);
  return out;
}

class StreamedReplayTest : public ::testing::TestWithParam<Format> {};

TEST_P(StreamedReplayTest, ReadsTheFileInBoundedPiecesAndGivesTheSameChain) {
  testing::TempDir dir;
  if (GetParam() == Format::Json) std::ofstream(dir.path() / "blocks.jsonl");
  ASSERT_TRUE(test_support::test_store().save(dir.path(), mined()));
  // Another installation's directory: nothing in it is trusted.
  std::filesystem::remove(dir.path() / files::kInstallId);
  const uint64_t size = std::filesystem::file_size(dir.path() / codec::chain_file_name(GetParam()));
  ASSERT_GT(size, detail::kReadChunk) << "the file must be longer than the read buffer";

  CountingEnv env;
  Reports reports;
  auto chain = test_support::test_store(env).load_or_new_with_progress(
      dir.path(), types::NetworkId::Devnet, [&](uint64_t done, uint64_t total) {
        reports.emplace_back(done, total);
        return true;
      });
  ASSERT_TRUE(chain) << chain.error().message;
  EXPECT_EQ(env.whole_reads, 0);
  EXPECT_LE(env.largest_piece, detail::kReadChunk);
  EXPECT_GE(env.piece_bytes, size);
  EXPECT_EQ(reports, expected_reports(kBlocks));
  EXPECT_EQ(chain->tip_hash(), mined().tip_hash());
  EXPECT_EQ(chain->headers(), mined().headers());
  EXPECT_TRUE(chain->ledger() == mined().ledger());
}

INSTANTIATE_TEST_SUITE_P(BothFormats, StreamedReplayTest, ::testing::Values(Format::Binary, Format::Json),
                         [](const auto& param_info) { return param_info.param == Format::Binary ? "Binary" : "Json"; });

TEST(ReplayInParts, ReportsAndEndsAsOneReplayOfEveryBlock) {
  const std::vector<Block> blocks(mined().blocks().begin(), mined().blocks().end());
  const uint64_t now = test_support::test_clock().now_unix();
  auto replay = [&](const std::vector<size_t>& parts) {
    Reports reports;
    auto chain = *Chain::new_fair(types::NetworkId::Devnet);
    const consensus::ReplayRun run{0, blocks.size()};
    size_t at = 0;
    for (size_t n : parts) {
      std::vector<Block> part(blocks.begin() + static_cast<std::ptrdiff_t>(at),
                              blocks.begin() + static_cast<std::ptrdiff_t>(at + n));
      auto done = chain.replay_foreign_blocks(std::move(part), now,
                                              [&](uint64_t d, uint64_t t) {
                                                reports.emplace_back(d, t);
                                                return true;
                                              },
                                              2, run);
      EXPECT_TRUE(done && *done);
      at += n;
    }
    EXPECT_EQ(at, blocks.size());
    return std::pair{std::move(chain), reports};
  };
  const auto [whole, whole_reports] = replay({blocks.size()});
  Reports want = expected_reports(blocks.size());
  want.erase(want.begin());  // the (0, n) report is the store's, not the chain's
  EXPECT_EQ(whole_reports, want);
  for (const auto& parts : std::vector<std::vector<size_t>>{{100, 300, 141}}) {
    const auto [chain, reports] = replay(parts);
    EXPECT_EQ(reports, whole_reports);
    EXPECT_EQ(chain.tip_hash(), whole.tip_hash());
    EXPECT_TRUE(chain.ledger() == whole.ledger());
  }
}

}  // namespace
}  // namespace quintaros::storage
