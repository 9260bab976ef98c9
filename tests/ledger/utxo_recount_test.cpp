// A set changed without its commitment sum and counted once afterwards equals the set
// that kept its sum through every change, on any number of workers, malformed
// commitments included.
#include <gtest/gtest.h>

#include "crypto/ristretto.h"
#include "crypto/scalar.h"
#include "ledger/utxo.h"

namespace quintaros::ledger::utxo {
namespace {

types::Bytes32 point_bytes(uint64_t k) { return crypto::mul_base(crypto::Scalar::from_u64(k)).encode(); }

types::Bytes32 bad_point(uint8_t tag) {
  types::Bytes32 b;
  b.fill(0xff);
  b[0] = tag;
  return b;
}

struct Case {
  const char* name;
  size_t entries;
  size_t malformed;  // inserted beside the good ones; the first is removed again
};

class UtxoRecountTest : public ::testing::TestWithParam<Case> {};

TEST_P(UtxoRecountTest, EqualsTheSetThatKeptItsSum) {
  const Case& c = GetParam();
  std::vector<types::Bytes32> keys;
  for (size_t i = 0; i < c.entries; ++i) keys.push_back(point_bytes(i + 1));
  for (size_t i = 0; i < c.malformed; ++i) keys.push_back(bad_point(static_cast<uint8_t>(i)));
  UtxoSet kept, counted;
  for (size_t i = 0; i < keys.size(); ++i) {
    const UtxoEntry e{point_bytes(10'000 + i), i, i % 5 == 0};
    ASSERT_TRUE(kept.insert(keys[i], e));
    ASSERT_TRUE(counted.insert_unsummed(keys[i], e));
    EXPECT_FALSE(counted.insert_unsummed(keys[i], e)) << "a present commitment is refused";
  }
  for (size_t i = 0; i < c.entries; i += 3) {
    ASSERT_TRUE(kept.remove(keys[i]));
    ASSERT_TRUE(counted.remove_unsummed(keys[i]));
  }
  if (c.malformed > 0) {
    ASSERT_TRUE(kept.remove(keys[c.entries]));
    ASSERT_TRUE(counted.remove_unsummed(keys[c.entries]));
  }
  EXPECT_FALSE(counted.remove_unsummed(point_bytes(999'999)));

  for (unsigned workers : {1u, 2u, 7u, 32u}) {
    SCOPED_TRACE(workers);
    UtxoSet set = counted;
    set.recount_sum(workers);
    EXPECT_TRUE(set == kept);
    const auto want = kept.commitment_sum();
    const auto got = set.commitment_sum();
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_TRUE(*got == *want);
    }
    EXPECT_EQ(set.root_with(true), kept.root_with(true));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, UtxoRecountTest,
                         ::testing::Values(Case{"Empty", 0, 0}, Case{"One", 1, 0}, Case{"SeveralParts", 5'000, 0},
                                           Case{"OneMalformedLeft", 3'000, 2}, Case{"MalformedRemoved", 40, 1}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quintaros::ledger::utxo
