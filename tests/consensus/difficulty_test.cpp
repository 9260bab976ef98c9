/*
 * Checks the consensus arithmetic for difficulty, median time, subsidy, reward and work against
 * values worked out by hand. The table tests loop over rows and put the row in a trace, so a
 * failure tells which input broke. evenly_spaced builds the synthetic chains for the retarget
 * tests: at 60 s spacing and one constant difficulty the result is that same difficulty, and other
 * inputs are departures from this base.
 */
#include "consensus/difficulty.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quintaros::consensus {
namespace {

using types::NetworkId;

// Entry i lies i * spacing after start, so n entries span only n - 1 intervals: 91 entries at 60 s
// cover 5400 s.
std::vector<CompactHeader> evenly_spaced(size_t n, uint64_t spacing, uint64_t difficulty, uint64_t start = 1000) {
  std::vector<CompactHeader> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].height = i;
    out[i].timestamp = start + i * spacing;
    out[i].difficulty = difficulty;
  }
  return out;
}

TEST(Difficulty, RetargetTable) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    NetworkId network;
    std::vector<CompactHeader> headers;
    uint64_t expected;
  };
  auto backwards = evenly_spaced(91, 60, 60);
  std::reverse(backwards.begin(), backwards.end());  // last before first: span 0
  auto junk_prefix = evenly_spaced(200, 60, 60);
  // 200 entries less the last 91 leaves indices 0 to 108 as junk; entry 109 opens the window.
  for (size_t i = 0; i < 109; ++i) junk_prefix[i].difficulty = 999'999;  // outside the window
  // On-window rows follow mean difficulty * 60 / spacing, then clamps and floors. Spacing 30 gives
  // 60 * 60 / 30 = 120; spacing 1000 gives 3.6, below a quarter of 60, hence 15. A quarter of 2000
  // is 500, which the mainnet floor lifts back to 2000. The 90-entry row uses fast blocks and
  // difficulty 5000 so that retargeting one entry too early could not give 60.
  const std::vector<Case> cases = {
      {"no history: devnet initial", NetworkId::Devnet, {}, 60},
      {"no history: mainnet initial", NetworkId::Mainnet, {}, 5000},
      {"no history: testnet initial", NetworkId::Testnet, {}, 30000},
      {"90 entries still initial", NetworkId::Devnet, evenly_spaced(90, 1, 5000), 60},
      {"91 entries on target", NetworkId::Devnet, evenly_spaced(91, 60, 60), 60},
      {"twice as fast doubles", NetworkId::Devnet, evenly_spaced(91, 30, 60), 120},
      {"equal timestamps clamp at four times", NetworkId::Devnet, evenly_spaced(91, 0, 60), 240},
      {"timestamps going back clamp at four times", NetworkId::Devnet, backwards, 240},
      {"very slow clamps at a quarter", NetworkId::Devnet, evenly_spaced(91, 1000, 60), 15},
      {"devnet floor of 1", NetworkId::Devnet, evenly_spaced(91, 1000, 1), 1},
      {"mainnet floor of 2000", NetworkId::Mainnet, evenly_spaced(91, 1000, 2000), 2000},
      {"only the last 91 count", NetworkId::Devnet, junk_prefix, 60},
      {"saturates at u64 max", NetworkId::Devnet, evenly_spaced(91, 1, kMax), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_difficulty(c.headers, c.network), c.expected);
  }
}

TEST(Difficulty, FirstEntryDifficultyIsNotCounted) {
  // 90 intervals pair with the difficulties of entries 1..90.
  auto h = evenly_spaced(91, 60, 60);
  h[0].difficulty = 1'000'000;
  EXPECT_EQ(next_difficulty(h, NetworkId::Devnet), 60u);
  // The counted entries now sum to 89 * 60 + 150 = 5490, and 5490 / 90 = 61 because the span is
  // still on target.
  h[90].difficulty = 60 + 90;  // adds one unit of mean difficulty
  EXPECT_EQ(next_difficulty(h, NetworkId::Devnet), 61u);
}

TEST(MedianTimePast, Table) {
  struct Case {
    const char* name;
    std::vector<uint64_t> times;
    std::optional<uint64_t> expected;
  };
  // The last eleven times are sorted and the entry at size / 2 is taken: {4, 3, 2, 1} has 3 at
  // index 2. In the final row, counting the 1000 as well would move the answer from 6 to 7.
  const std::vector<Case> cases = {
      {"empty chain", {}, std::nullopt},
      {"one", {5}, 5},
      {"two: upper middle", {5, 9}, 9},
      {"three unsorted", {9, 1, 5}, 5},
      {"four", {4, 3, 2, 1}, 3},
      {"eleven", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, 6},
      {"twelve: the oldest drops out", {1000, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CompactHeader> h(c.times.size());
    for (size_t i = 0; i < h.size(); ++i) h[i].timestamp = c.times[i];
    EXPECT_EQ(median_time_past(h), c.expected);
  }
}

TEST(Emission, SubsidyTable) {
  struct Case {
    uint64_t height;
    uint64_t darks;
  };
  // The subsidy is 600,000,000 halved once per 7,500,000 heights, rounding down. 2^29 is
  // 536,870,912, so era 29 still pays 1 and era 30 pays 0. The largest height gives an era far
  // above 63, where a bare 64-bit shift would be undefined in C++.
  const Case cases[] = {
      {0, 600'000'000},
      {7'499'999, 600'000'000},
      {7'500'000, 300'000'000},
      {15'000'000, 150'000'000},
      {29 * 7'500'000ull, 1},
      {30 * 7'500'000ull - 1, 1},
      {30 * 7'500'000ull, 0},
      {63 * 7'500'000ull, 0},
      {std::numeric_limits<uint64_t>::max(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_EQ(subsidy(c.height), c.darks);
  }
}

TEST(Emission, WholeSeriesStaysUnderTheCap) {
  u128 total = 0;
  for (uint64_t era = 0; era < 64; ++era) total += u128(kHalvingInterval) * subsidy(era * kHalvingInterval);
  EXPECT_LE(total, u128(kMaxSupplyDarks));
  // Rounding down loses one dark per height for each set bit of 600,000,000, which has ten, so an
  // allowance of 30 holds.
  EXPECT_GT(total, u128(kMaxSupplyDarks) - u128(kHalvingInterval) * 30);  // only truncation is lost
}

TEST(Emission, RewardIsSubsidyUntilItRunsOut) {
  // A non-zero first argument is the whole reward and the second is not added; at zero the second
  // takes over.
  EXPECT_EQ(expected_reward(600'000'000, 12345), 600'000'000u);
  EXPECT_EQ(expected_reward(0, 12345), 12345u);
  // Zero difficulty still counts as one unit of work.
  EXPECT_EQ(block_work(0), u128(1));
  EXPECT_EQ(block_work(60), u128(60));
}

TEST(Work, DecimalText) {
  EXPECT_EQ(to_decimal(0), "0");
  // This is 2^64, which would print as 0 if the value were narrowed to 64 bits on the way.
  EXPECT_EQ(to_decimal(u128(std::numeric_limits<uint64_t>::max()) + 1), "18446744073709551616");
  EXPECT_EQ(to_decimal(~u128(0)), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace quintaros::consensus
