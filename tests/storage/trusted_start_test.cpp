// A trusted start of a directory this installation saved gives the very chain a full
// replay of the same file gives, and the chain the blocks were applied to before the
// save: headers, work, the ledger (UTXO set, commitment and kernel sums, totals) and the
// horizon; on both encodings, pruned and not, over more blocks than one read-ahead run
// and the body window.
#include <gtest/gtest.h>

#include <fstream>

#include "chain_compare.h"
#include "chain_fixture.h"
#include "consensus/params.h"
#include "storage/chain_meta.h"
#include "storage/codec.h"
#include "store_fixture.h"
#include "support/temp_dir.h"

namespace quintaros::storage {
namespace {

using codec::Format;
using consensus::Chain;

constexpr uint64_t kBlocks = consensus::kBodyWindow + 40;

const Chain& mined() { return test_support::devnet_chain(kBlocks, true); }

struct Case {
  const char* name;
  Format format;
  uint64_t keep;  // blocks kept by a prune before the save; 0 for none
};

class TrustedStartTest : public ::testing::TestWithParam<Case> {};

// The load, and whether it re-verified the file (a replay reports (0, n) first).
std::pair<Chain, bool> load(const std::filesystem::path& dir) {
  bool replayed = false, first = true;
  auto chain = test_support::test_store().load_or_new_with_progress(dir, types::NetworkId::Devnet,
                                                                    [&](uint64_t done, uint64_t) {
                                                                      if (first) replayed = done == 0;
                                                                      first = false;
                                                                      return true;
                                                                    });
  EXPECT_TRUE(chain) << chain.error().message;
  return {chain ? std::move(*chain) : *Chain::new_fair(types::NetworkId::Devnet), replayed};
}

TEST_P(TrustedStartTest, GivesTheChainOfAFullReplayAndOfTheAppliedBlocks) {
  Chain want = mined();
  ASSERT_GT(want.ledger().tx_count, kBlocks + kBlocks / 2) << "the fixture carries transactions";
  if (GetParam().keep != 0) {
    ASSERT_TRUE(want.prune_keep(GetParam().keep));
  }
  testing::TempDir dir;
  if (GetParam().format == Format::Json) std::ofstream(dir.path() / "blocks.jsonl");
  ASSERT_TRUE(test_support::test_store().save(dir.path(), want));

  auto [trusted, trusted_replayed] = load(dir.path());
  EXPECT_FALSE(trusted_replayed);

  // The same directory, its record no longer vouching for the file's last block: every
  // block is verified again.
  auto meta = read_meta(Env::posix(), dir.path());
  ASSERT_TRUE(meta);
  meta->validated_tip = std::string(64, '0');
  ASSERT_TRUE(write_meta(Env::posix(), dir.path(), *meta));
  auto [replayed, was_replayed] = load(dir.path());
  EXPECT_TRUE(was_replayed);

  test_support::expect_same_chain(trusted, replayed);
  EXPECT_EQ(trusted.block_count(), want.block_count());
  EXPECT_EQ(trusted.base_height(), want.base_height());
  EXPECT_EQ(trusted.tip_hash(), want.tip_hash());
  EXPECT_EQ(trusted.headers(), want.headers());
  EXPECT_TRUE(trusted.total_work() == want.total_work());
  EXPECT_TRUE(trusted.ledger() == want.ledger());
  EXPECT_EQ(trusted.ledger().utxo_root(), want.ledger().utxo_root());
  EXPECT_TRUE(trusted.horizon() == want.horizon());
  EXPECT_TRUE(trusted.verify_supply());
}

INSTANTIATE_TEST_SUITE_P(EncodingsAndPruning, TrustedStartTest,
                         ::testing::Values(Case{"Binary", Format::Binary, 0}, Case{"Json", Format::Json, 0},
                                           Case{"BinaryPruned", Format::Binary, 300},
                                           Case{"JsonPruned", Format::Json, 300}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quintaros::storage
