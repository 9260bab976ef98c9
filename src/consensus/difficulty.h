// Emission schedule, block work, median time past and the difficulty retarget. All pure
// functions of the compact headers, so pruned and trial chains give the same answers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "consensus/block_header.h"
#include "consensus/params.h"
#include "types/network_id.h"

namespace quintaros::consensus {

// 600,000,000 darks >> (height / 7,500,000); 0 once the shift passes the value. Height 0
// pays like any other.
uint64_t subsidy(uint64_t height);

// The header's reward_darks: the subsidy while there is one (fees are burned), else the
// block's fee sum (modulo 2^64, as the ledger sums it).
constexpr uint64_t expected_reward(uint64_t subsidy_darks, uint64_t fee_sum) {
  return subsidy_darks > 0 ? subsidy_darks : fee_sum;
}

// A block counts max(difficulty, 1) towards its chain's work.
constexpr u128 block_work(uint64_t difficulty) { return difficulty > 0 ? difficulty : 1; }

// Median of the timestamps of the last min(11, n) headers (sorted, index k / 2); none
// when there are no headers.
std::optional<uint64_t> median_time_past(std::span<const CompactHeader> headers);

// The difficulty the block after `headers` must carry: the network's initial difficulty
// below 91 headers; else the mean difficulty of the last 90 blocks scaled by
// 90 × 60 s over their time span (span clamped to a quarter..four times that), floored
// at the network minimum.
uint64_t next_difficulty(std::span<const CompactHeader> headers, types::NetworkId network);

}  // namespace quintaros::consensus
