// The chain report over chains made in memory: the lines a fresh directory never shows.
#include "quintarosd/chain_commands.h"

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include <fstream>

#include "support/temp_dir.h"

namespace quintaros::quintarosd_app {
namespace {

// Timestamp of the first mined block; the block at height h gets kNow + h.
constexpr uint64_t kNow = 1'800'000'000;

// Mines the given number of blocks to one fixed address. The first has height 0, so the tip is
// blocks - 1. Mining is never told to stop, so each call runs until it finds a block; more threads
// just shorten the longer chains.
consensus::Chain devnet_chain(size_t blocks, size_t threads = 1) {
  auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) ADD_FAILURE() << chain.error().to_string();
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  const auto miner = crypto::WalletKeys::from_seed(seed).address();
  for (size_t i = 0; i < blocks; ++i) {
    auto mined = chain->mine_block(miner, kNow + i, threads, crypto::pow::never_stop);
    if (!mined) ADD_FAILURE() << mined.error().to_string();
  }
  return std::move(*chain);
}

// Finds a report line by its label, which is padded with dots to 15 columns: utxo_root gets six.
// The leading newline ties the match to the start of a line, so the report's very first line
// cannot be found. A label must not exceed 15 characters, or the padding length would underflow. A
// missing label gives an empty string.
std::string value_of(const std::string& report, const std::string& label) {
  const std::string key = "\n" + label + std::string(15 - label.size(), '.') + " ";
  const auto at = report.find(key);
  if (at == std::string::npos) return "";
  const auto start = at + key.size();
  return report.substr(start, report.find('\n', start) - start);
}

// The tip header commits to the UTXO root after its block, made by consensus; the report
// must recompute the same root with the leaf version of the ledger's height, on both
// sides of the devnet v3 fork (height 40).
TEST(ChainReport, UtxoRootMatchesTheTipHeaderAcrossTheV3Fork) {
  auto chain = devnet_chain(39, 4);
  const auto miner = crypto::WalletKeys::from_seed(std::array<uint8_t, 32>{}).address();
  for (const uint64_t height : {38u, 39u, 40u}) {
    SCOPED_TRACE(height);
    // The 39 blocks already end at height 38, so the first round mines nothing and the next two
    // add one block each.
    if (chain.tip_height() != height) {
      ASSERT_TRUE(chain.mine_block(miner, kNow + height, 4, crypto::pow::never_stop));
    }
    ASSERT_EQ(chain.tip_height(), height);
    testing::TempDir dir;
    const std::string report = chain_report(storage::Env::posix(), chain, dir.path(), types::NetworkId::Devnet);
    EXPECT_EQ(value_of(report, "utxo_root"), fmt::format("{:02x}", fmt::join(chain.blocks().back().header.utxo_root, "")));
  }
}

TEST(ChainReport, PrunedChainShowsItsBaseRightAfterTheBlockCount) {
  testing::TempDir dir;
  auto chain = devnet_chain(4);
  const std::string before = chain_report(storage::Env::posix(), chain, dir.path(), types::NetworkId::Devnet);
  EXPECT_EQ(before.find("pruned"), std::string::npos);

  // Of heights 0 to 3 the last two keep their bodies, which makes the base 2. The block count
  // stays 4 and the tip 3, and the minted sum still covers all four blocks.
  ASSERT_TRUE(chain.prune_keep(2));
  ASSERT_EQ(chain.base_height(), 2u);
  const std::string after = chain_report(storage::Env::posix(), chain, dir.path(), types::NetworkId::Devnet);
  EXPECT_NE(after.find("\nblocks......... 4\npruned......... yes \u2014 bodies from height 2\ntip_height..... 3\n"),
            std::string::npos)
      << after;
  // Pruning moves bodies out of the store, not value out of the ledger.
  EXPECT_NE(after.find("\nminted......... 24.00000000 TAVRO\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nsupply_proof... OK \u2014"), std::string::npos) << after;
}

TEST(ChainReport, CheckpointBootstrapHidesTheHistoryCountsOnly) {
  const auto chain = devnet_chain(2);
  // Either marker alone must switch the report, so each gets a fresh directory.
  for (const std::string marker : {"checkpoint-wallet-v3.bin", "checkpoint-wallet-v2.json"}) {
    SCOPED_TRACE(marker);
    testing::TempDir dir;
    const std::string plain = chain_report(storage::Env::posix(), chain, dir.path(), types::NetworkId::Devnet);
    EXPECT_NE(plain.find("\nutxos.......... 2\nkernels........ 2\ntransactions... 2\n"), std::string::npos) << plain;

    // An empty file will do, since its presence is what counts here. The temporary stream closes
    // at the end of the statement, before the report looks. The chain itself is unchanged, so the
    // UTXO count stays 2 while the kernel and transaction counts become unknown.
    std::ofstream(dir.path() / marker) << "";
    const std::string bootstrapped = chain_report(storage::Env::posix(), chain, dir.path(), types::NetworkId::Devnet);
    EXPECT_NE(bootstrapped.find("\nutxos.......... 2\n"
                                "kernels........ unknown (pre-checkpoint history not counted)\n"
                                "transactions... unknown (pre-checkpoint history not counted)\n"),
              std::string::npos)
        << bootstrapped;
  }
}

}  // namespace
}  // namespace quintaros::quintarosd_app
