// The UTXO root kept with the tip, and the fold a template hands to the block applied
// from it, against a fold of the tip's entries made afresh.
#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "consensus/chain.h"

namespace quintaros::consensus {
namespace {

using namespace quintaros::consensus::test_support;
using types::NetworkId;

const Wallet& miner() {
  static const Wallet w = Wallet::from_byte(1);
  return w;
}
const Wallet& other_miner() {
  static const Wallet w = Wallet::from_byte(3);
  return w;
}

types::Hash256 fresh_root(const Chain& chain) {
  const auto& utxos = chain.ledger().utxos;
  std::vector<types::Hash256> leaves;
  for (const auto& [c, slot] : utxos.entries()) leaves.push_back(ledger::utxo::leaf_hash(c, slot.entry, utxos.leaf_v3()));
  return ledger::utxo::merkle_fold(std::move(leaves));
}

// Every block mined from its template, past the v3 fork (20 on devnet), a spend among
// them: the kept root is the header's and the fresh fold's after each.
TEST(KeptTipRoot, BlocksFromTheirTemplatesKeepTheFreshRoot) {
  Chain chain = *Chain::new_fair(NetworkId::Devnet);
  EXPECT_EQ(chain.utxo_root(), types::Hash256());
  for (uint64_t h = 0; h < 24; ++h) {
    std::vector<ledger::tx::Transaction> txs;
    if (h == 13) {
      auto coins = owned_outputs(chain, miner());
      txs.push_back(spend(miner(), coins.at(0), other_miner().address, 100'000'000, 500'000, false, NetworkId::Devnet));
    }
    Block block = mine_next(chain, miner().address, txs);
    const types::Hash256 header_root(block.header.utxo_root);
    ASSERT_TRUE(chain.apply_block_inner(std::move(block), time_at(h), std::nullopt)) << h;
    ASSERT_EQ(chain.utxo_root(), header_root) << h;
    ASSERT_EQ(chain.utxo_root(), fresh_root(chain)) << h;
  }
}

// Two templates on one tip: the first one's block no longer matches the kept fold (the
// second's), a copy of the chain holds none, and each still ends with the fresh root.
TEST(KeptTipRoot, OnlyTheLastTemplatesBlockTakesItsFold) {
  Chain chain = *Chain::new_fair(NetworkId::Devnet);
  extend_to(chain, miner().address, 6);
  const Block first = mine_next(chain, miner().address, {});
  const Block second = mine_next(chain, other_miner().address, {});
  ASSERT_NE(first.header.utxo_root, second.header.utxo_root);

  Chain copy = chain;
  ASSERT_TRUE(copy.apply_block_inner(second, time_at(6), std::nullopt));
  EXPECT_EQ(copy.utxo_root(), fresh_root(copy));

  ASSERT_TRUE(chain.apply_block_inner(first, time_at(6), std::nullopt));
  EXPECT_EQ(chain.utxo_root(), types::Hash256(first.header.utxo_root));
  EXPECT_EQ(chain.utxo_root(), fresh_root(chain));
}

// A block whose header claims another root than its body leaves is refused even when
// the template's fold is on hand, and the chain keeps its previous root.
TEST(KeptTipRoot, AWrongRootIsRefusedWithTheFoldOnHand) {
  Chain chain = *Chain::new_fair(NetworkId::Devnet);
  extend_to(chain, miner().address, 4);
  const types::Hash256 before = chain.utxo_root();
  Block block = mine_next(chain, miner().address, {});
  block.header.utxo_root[0] ^= 1;
  solve(block.header, chain.network());
  auto r = chain.apply_block_inner(block, time_at(4), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ConsensusError::bad_utxo_root());
  EXPECT_EQ(chain.utxo_root(), before);
  EXPECT_EQ(chain.utxo_root(), fresh_root(chain));
}

}  // namespace
}  // namespace quintaros::consensus
