// A trusted start of a directory this installation saved gives the very chain a full
// replay of the same file gives, and the chain the blocks were applied to before the
// save: headers, work, the ledger (UTXO set, commitment and kernel sums, totals) and the
// horizon; on both encodings, pruned and not, over more blocks than one read-ahead run
// and the body window.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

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

// The mined chain as the case saves it, its trusted start, and a full replay of the same
// directory with its record no longer vouching for the file's last block.
struct Loads {
  Chain want, trusted, replayed;
  bool trusted_replayed = false, was_replayed = false;
};

// `dir` stays while the chains are used: their archive reads older bodies from it.
void save_and_load(const Case& c, const testing::TempDir& dir, Loads& out) {
  out.want = mined();
  if (c.keep != 0) {
    ASSERT_TRUE(out.want.prune_keep(c.keep));
  }
  if (c.format == Format::Json) std::ofstream(dir.path() / "blocks.jsonl");
  ASSERT_TRUE(test_support::test_store().save(dir.path(), out.want));

  std::tie(out.trusted, out.trusted_replayed) = load(dir.path());

  // The same directory, its record no longer vouching for the file's last block: every
  // block is verified again.
  auto meta = read_meta(Env::posix(), dir.path());
  ASSERT_TRUE(meta);
  meta->validated_tip = std::string(64, '0');
  ASSERT_TRUE(write_meta(Env::posix(), dir.path(), *meta));
  std::tie(out.replayed, out.was_replayed) = load(dir.path());
}

Loads fresh_loads() {
  const Chain empty = *Chain::new_fair(types::NetworkId::Devnet);
  return Loads{empty, empty, empty};
}

class TrustedStartTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(save_and_load(GetParam(), dir_, loads_)); }

  testing::TempDir dir_;
  Loads loads_ = fresh_loads();
};

TEST_P(TrustedStartTest, GivesTheChainOfAFullReplayAndOfTheAppliedBlocks) {
  ASSERT_GT(mined().ledger().tx_count, kBlocks + kBlocks / 2) << "the fixture carries transactions";
  auto& [want, trusted, replayed, trusted_replayed, was_replayed] = loads_;
  EXPECT_FALSE(trusted_replayed);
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

// The undo records a trusted start keeps take the chain back as those of a full replay
// do, as deep as they reach: the outputs created and spent on either side of where the
// start began keeping records come back exactly.
TEST_P(TrustedStartTest, ReorganisesRightAfterAsAReplayedChainDoes) {
  auto& [want, trusted, replayed, trusted_replayed, was_replayed] = loads_;
  ASSERT_FALSE(trusted_replayed);
  ASSERT_TRUE(was_replayed);
  ASSERT_EQ(trusted.undo_len(), replayed.undo_len());
  ASSERT_GT(trusted.undo_len(), 0u);
  EXPECT_TRUE(trusted.undo_work_back(trusted.undo_len()) == replayed.undo_work_back(replayed.undo_len()));
  EXPECT_EQ(trusted.blocks().size(), replayed.blocks().size());
  EXPECT_EQ(trusted.window_base(), replayed.window_base());

  const uint64_t fork = *trusted.tip_height() - trusted.undo_len();
  auto from_trusted = trusted.prepare_suffix_trial(fork);
  auto from_replay = replayed.prepare_suffix_trial(fork);
  ASSERT_TRUE(from_trusted) << from_trusted.error().to_string();
  ASSERT_TRUE(from_replay) << from_replay.error().to_string();
  test_support::expect_same_chain(from_trusted->trial, from_replay->trial);
  EXPECT_EQ(from_trusted->trial.ledger().utxo_root(), from_replay->trial.ledger().utxo_root());
  if (GetParam().keep == 0) {
    // The chain the blocks were applied to, taken back as far.
    auto from_want = want.prepare_suffix_trial(fork);
    ASSERT_TRUE(from_want);
    EXPECT_TRUE(from_trusted->trial.ledger() == from_want->trial.ledger());
  }

  // And forward again: the first block taken back applies, with its roots, to what is left.
  Chain again = from_trusted->trial;
  auto next = trusted.read_blocks(fork + 1, 1);
  ASSERT_TRUE(next && next->size() == 1);
  auto applied = again.apply_block_inner(std::move(next->front()), test_support::time_at(kBlocks + 1), std::nullopt);
  EXPECT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(again.tip_hash(), *trusted.hash_at(fork + 1));
}

INSTANTIATE_TEST_SUITE_P(EncodingsAndPruning, TrustedStartTest,
                         ::testing::Values(Case{"Binary", Format::Binary, 0}, Case{"Json", Format::Json, 0},
                                           Case{"BinaryPruned", Format::Binary, 300},
                                           Case{"JsonPruned", Format::Json, 300}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quintaros::storage
