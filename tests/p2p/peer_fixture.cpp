/*
 * Builds one devnet block template on first use and derives the rest from it: other heights are
 * copies with only the header's height changed, and the transaction reuses its outputs and
 * kernels.
 */
#include "peer_fixture.h"

#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "consensus/chain.h"

namespace quintaros::p2p::testing {

const consensus::Block& sample_block() {
  static const consensus::Block block = [] {
    auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
    EXPECT_TRUE(chain.has_value());
    auto miner = consensus::test_support::Wallet::from_byte(7);
    auto tmpl = chain->build_template(miner.address, {}, consensus::test_support::time_at(0));
    EXPECT_TRUE(tmpl.has_value());
    // If no template comes back, the failed expectation is recorded and an empty block is kept for
    // each later call.
    return tmpl ? tmpl->block : consensus::Block{};
  }();
  return block;
}

consensus::Block block_at(uint64_t height) {
  consensus::Block b = sample_block();
  b.header.height = height;
  return b;
}

std::vector<consensus::Block> blocks_from(uint64_t from, size_t count) {
  std::vector<consensus::Block> out;
  for (size_t i = 0; i < count; ++i) out.push_back(block_at(from + i));
  return out;
}

ledger::tx::Transaction sample_tx() {
  ledger::tx::Transaction tx;
  tx.version = 1;
  tx.outputs = sample_block().body.outputs;
  tx.kernels = sample_block().body.kernels;
  return tx;
}

}  // namespace quintaros::p2p::testing
