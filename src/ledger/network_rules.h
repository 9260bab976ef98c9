// The ledger rules that differ between networks, and the block limits they switch
// between: one constexpr row per network, indexed by NetworkId. The ledger fills its
// state from this table, consensus builds its network parameters on it, and tests read
// it rather than retyping a figure.
//
//   const NetworkRules& r = network_rules(NetworkId::Devnet);
//   const BlockLimits& limits = limits_at(r.v3_fork_height, height);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "types/network_id.h"

namespace quintaros::ledger {

// Aggregate block limits: counts per block, bytes per output payload.
struct BlockLimits {
  size_t max_inputs;
  size_t max_outputs;
  size_t max_kernels;
  size_t max_payload;  // bytes per output payload; SIZE_MAX when unlimited
};
inline constexpr BlockLimits kLimitsBeforeV3{4096, 4096, 1024, SIZE_MAX};
inline constexpr BlockLimits kLimitsFromV3{1024, 600, 256, 256};

// The limits a block at `height` must keep on a chain whose v3 fork is at `v3_fork_height`.
constexpr const BlockLimits& limits_at(uint64_t v3_fork_height, uint64_t height) {
  return height >= v3_fork_height ? kLimitsFromV3 : kLimitsBeforeV3;
}

// The largest fee one kernel may carry, on every network.
inline constexpr uint64_t kMaxKernelFeeDarks = 9'000'000'000'000'000;

struct NetworkRules {
  uint64_t coinbase_maturity;    // blocks a coinbase output waits before it may be spent
  uint64_t binding_fork_height;  // from here: input binding, key balance, offsets, coinbase opening
  uint64_t v3_fork_height;       // from here: tighter limits, v3 UTXO leaves
  std::string_view network_tag;  // range-proof context and signature tag
};

inline constexpr std::array<NetworkRules, 3> kNetworkRules{{
    {1440, 500'000, 720'000, "quintaros:mainnet:v8"},
    {60, 0, 0, "quintaros:testnet:v8"},
    {10, 20, 40, "quintaros:devnet:v8"},
}};

constexpr const NetworkRules& network_rules(types::NetworkId network) { return kNetworkRules[types::index(network)]; }

}  // namespace quintaros::ledger
