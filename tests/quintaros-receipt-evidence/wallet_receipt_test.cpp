// From a wallet's own scan to the evidence tool: a wallet that finds a payment in a
// devnet chain mined in-process proves it, and the real checker accepts the receipt
// against the block and its hash. The node is not involved: the blocks a node would
// page out through get_blocks are handed to the wallet's scan directly.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "consensus/chain.h"
#include "consensus/chain_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "types/json_writer.h"
#include "wallet/wallet.h"

namespace quintaros::receipt {
namespace {

namespace ts = consensus::test_support;

TEST(WalletReceiptEvidence, APaymentFoundByTheWalletIsProvenAgainstItsBlock) {
  testing::TempDir dir;
  auto opened = wallet::Wallet::open_at(dir.path() / "payee", types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
  ASSERT_TRUE(opened.has_value()) << opened.error().report();
  wallet::Wallet& payee = *opened;

  auto c = consensus::Chain::new_fair(types::NetworkId::Devnet);
  ASSERT_TRUE(c.has_value());
  consensus::Chain& chain = *c;
  const ts::Wallet miner = ts::Wallet::from_byte(5);
  ts::extend_to(chain, miner.address, 11);
  const auto coins = ts::owned_outputs(chain, miner);
  ASSERT_FALSE(coins.empty());
  const auto tx = ts::spend(miner, coins.front(), payee.address(), 250'000'000, 100'000, false, types::NetworkId::Devnet);
  const uint64_t h = chain.next_height();
  ASSERT_TRUE(chain.apply_block_inner(ts::mine_next(chain, miner.address, {tx}), ts::time_at(h), std::nullopt));
  ts::extend_to(chain, miner.address, chain.block_count() + 2);

  const std::vector<consensus::Block> blocks(chain.blocks().begin(), chain.blocks().end());
  ASSERT_TRUE(payee.scan_blocks_inner(blocks).has_value());
  ASSERT_EQ(payee.file().outputs.size(), 1u);
  const wallet::OwnedOutput& found = payee.file().outputs[0];
  EXPECT_EQ(found.height, h);

  const consensus::Block& block = chain.blocks()[h];
  const std::string block_file = (dir.path() / "block.json").string();
  testing::write_file(block_file, nlohmann::json::parse(types::to_json_string(block)).dump());
  const std::string tool = std::string(QUINTAROS_BIN_DIR) + "/quintaros-receipt-evidence";

  for (const bool by_history : {false, true}) {
    SCOPED_TRACE(by_history ? "export-receipt" : "prove-output");
    auto r = by_history ? payee.prove_history(found.commit.to_hex().substr(0, 12))
                        : payee.prove_output(found.commit.to_hex().substr(0, 12));
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->timestamp, block.header.timestamp_unix);
    const std::string receipt_file = (dir.path() / "receipt.json").string();
    testing::write_file(receipt_file, r->to_json() + "\n");
    const auto o = testing::run_program(tool, {"--receipt", receipt_file, "--block", block_file, "--anchor",
                                               block.hash().to_string()});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("opened amount ...... 250000000 darks\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("block height ....... " + std::to_string(h) + "\n"), std::string::npos);

    // The block above it is another block: the anchor of the next height does not fit.
    const auto other = testing::run_program(
        tool, {"--receipt", receipt_file, "--block", block_file, "--anchor", chain.blocks()[h + 1].hash().to_string()});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err, "Error: supplied block does not match the independent hash anchor\n");
  }
}

}  // namespace
}  // namespace quintaros::receipt
