/*
 * Computes what a block pays and how hard the next one must be from heights and headers alone;
 * each function keeps no state, so equal headers give equal answers.
 */
#include "consensus/difficulty.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quintaros::consensus {

uint64_t subsidy(uint64_t height) {
  const uint64_t halvings = height / kHalvingInterval;
  // Shifting a 64-bit value by 64 or more is undefined, so late heights leave here; height
  // 15,000,000 has 2 halvings and pays 150,000,000.
  if (halvings >= 63) return 0;
  return kInitialRewardDarks >> halvings;
}

std::optional<uint64_t> median_time_past(std::span<const CompactHeader> headers) {
  if (headers.empty()) return std::nullopt;
  const size_t k = std::min(kMedianTimeWindow, headers.size());
  std::array<uint64_t, kMedianTimeWindow> times{};
  for (size_t i = 0; i < k; ++i) times[i] = headers[headers.size() - k + i].timestamp;
  std::sort(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(k));
  return times[k / 2];
}

uint64_t next_difficulty(std::span<const CompactHeader> headers, types::NetworkId network) {
  const NetworkParams& p = params_for(network);
  if (headers.size() < kDifficultyWindow) return p.initial_difficulty;
  const auto window = headers.subspan(headers.size() - kDifficultyWindow);
  const uint64_t first = window.front().timestamp;
  const uint64_t last = window.back().timestamp;
  constexpr uint64_t kExpected = (kDifficultyWindow - 1) * kTargetSpacing;
  // A last timestamp at or before the first counts as 0 and is raised to 1350 s, so the division
  // below never meets zero.
  const uint64_t span = std::clamp<uint64_t>(last > first ? last - first : 0, kExpected / 4, kExpected * 4);
  u128 sum = 0;
  // Skips the window's first block, whose timestamp only opens the span. With 90 blocks of 1000
  // over 2700 s, 90,000 × 60 / 2700 gives 2000.
  for (size_t i = 1; i < window.size(); ++i) sum += window[i].difficulty;
  const u128 next = sum * kTargetSpacing / span;
  if (next < p.min_difficulty) return p.min_difficulty;
  if (next > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(next);
}

}  // namespace quintaros::consensus
