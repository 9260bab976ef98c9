// One comparison of two chains for the store's tests: everything a load must give back,
// the horizon of a pruned chain included.
#pragma once

#include <gtest/gtest.h>

#include "consensus/chain.h"

namespace quintaros::storage::test_support {

inline void expect_same_chain(const consensus::Chain& got, const consensus::Chain& want) {
  EXPECT_EQ(got.network(), want.network());
  EXPECT_EQ(got.base_height(), want.base_height());
  EXPECT_EQ(got.block_count(), want.block_count());
  EXPECT_EQ(got.tip_hash(), want.tip_hash());
  EXPECT_TRUE(got.blocks() == want.blocks());
  EXPECT_EQ(got.headers(), want.headers());
  EXPECT_TRUE(got.total_work() == want.total_work());
  EXPECT_TRUE(got.horizon_work() == want.horizon_work());
  EXPECT_TRUE(got.ledger() == want.ledger());
  EXPECT_TRUE(got.horizon() == want.horizon());
  EXPECT_EQ(got.next_difficulty(), want.next_difficulty());
}

}  // namespace quintaros::storage::test_support
