/*
 * Checks three ways of summing kernel fees against one table of edge cases. Each row holds a list
 * of fees and the expected wrapping, checked and saturating sums; the loop builds one kernel per
 * fee and runs all three functions on the same kernels.
 */
#include "ledger/fees.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ledger/network_rules.h"

namespace quintaros::ledger {
namespace {

// Two of these add up to exactly 2^64, which wraps to 0.
constexpr uint64_t kHalf = uint64_t{1} << 63;

// The three rules disagree exactly where a fee is out of range or the sum overflows.
TEST(FeeSums, EachRuleAtTheRangeAndOverflowEdges) {
  struct Case {
    const char* name;
    std::vector<uint64_t> fees;
    uint64_t wrapping;
    std::optional<uint64_t> checked;
    uint64_t saturating;
  };
  // A fee above kMaxKernelFeeDarks empties the checked sum even when the total fits, as in the
  // last row: UINT64_MAX - 1 plus 1 is still a 64-bit value, yet nullopt is expected.
  const std::vector<Case> cases = {
      {"no kernel", {}, 0, 0, 0},
      {"plain sum", {1, 2, 0}, 3, 3, 3},
      {"largest fee", {kMaxKernelFeeDarks}, kMaxKernelFeeDarks, kMaxKernelFeeDarks, kMaxKernelFeeDarks},
      {"two largest fees", {kMaxKernelFeeDarks, kMaxKernelFeeDarks}, 2 * kMaxKernelFeeDarks, 2 * kMaxKernelFeeDarks,
       2 * kMaxKernelFeeDarks},
      {"one fee over the range", {kMaxKernelFeeDarks + 1}, kMaxKernelFeeDarks + 1, std::nullopt,
       kMaxKernelFeeDarks + 1},
      {"over the range after a valid one", {5, kMaxKernelFeeDarks + 1}, kMaxKernelFeeDarks + 6, std::nullopt,
       kMaxKernelFeeDarks + 6},
      {"sum of exactly 2^64", {kHalf, kHalf}, 0, std::nullopt, UINT64_MAX},
      {"sum past 2^64", {UINT64_MAX, 2}, 1, std::nullopt, UINT64_MAX},
      {"largest sum that fits", {UINT64_MAX - 1, 1}, UINT64_MAX, std::nullopt, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<crypto::TxKernel> kernels(c.fees.size());
    for (size_t i = 0; i < c.fees.size(); ++i) kernels[i].fee_darks = c.fees[i];
    EXPECT_EQ(fee_sum_wrapping(kernels), c.wrapping);
    EXPECT_EQ(fee_sum_checked(kernels), c.checked);
    EXPECT_EQ(fee_sum_saturating(kernels), c.saturating);
  }
}

}  // namespace
}  // namespace quintaros::ledger
