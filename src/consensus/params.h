// Consensus constants: one table row per network, then the figures every network shares.
//
// The per-network rows are indexed by NetworkId (mainnet, testnet, devnet). Each row
// starts from the ledger's row of the network (maturity, fork heights, tag), so those
// figures are written once, in ledger/network_rules.h. Everything here is constexpr
// data; nothing reads the environment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/pow.h"
#include "ledger/network_rules.h"
#include "ledger/supply.h"
#include "types/network_id.h"

namespace quintaros::consensus {

// Work sums and the like. __extension__ keeps -Wpedantic quiet about the builtin.
__extension__ typedef unsigned __int128 u128;

// Decimal text of a 128-bit count ("total_work" and the daemon report print it so).
std::string to_decimal(u128 value);

// The ledger's rules of the network (coinbase_maturity, binding_fork_height,
// v3_fork_height, network_tag) and what consensus adds to them.
struct NetworkParams : ledger::NetworkRules {
  uint16_t p2p_port;
  uint16_t rpc_port;
  uint64_t initial_difficulty;  // while fewer than kDifficultyWindow headers exist
  uint64_t min_difficulty;      // floor of the retarget
  std::string_view report_magic;
};

inline constexpr std::array<NetworkParams, 3> kNetworkParams{{
    {ledger::network_rules(types::NetworkId::Mainnet), 17891, 17881, 5000, 2000, "QRL2"},
    {ledger::network_rules(types::NetworkId::Testnet), 17892, 17882, 30000, 1000, "QRT2"},
    {ledger::network_rules(types::NetworkId::Devnet), 17893, 17883, 60, 1, "QRD2"},
}};

constexpr const NetworkParams& params_for(types::NetworkId network) { return kNetworkParams[types::index(network)]; }

constexpr crypto::pow::PowParams pow_params(types::NetworkId network) {
  return crypto::pow::PowParams::for_network(network);
}

inline constexpr uint32_t kProtocolVersion = 8;

// Emission: 6 coins a block, halved every 7,500,000 blocks, no tail.
inline constexpr uint64_t kMaxSupplyDarks = ledger::utxo::kSupplyCapDarks;
inline constexpr uint64_t kInitialRewardDarks = 600'000'000;
inline constexpr uint64_t kHalvingInterval = 7'500'000;
using ledger::kMaxKernelFeeDarks;

// Timestamps and difficulty.
inline constexpr uint64_t kFutureTimestampTolerance = 120;  // seconds past "now"
inline constexpr size_t kDifficultyWindow = 91;             // history entries, 90 intervals
inline constexpr uint64_t kTargetSpacing = 60;              // seconds per block
inline constexpr size_t kMedianTimeWindow = 11;

// Reorganisation and pruning.
inline constexpr size_t kMaxUndoRecords = 500;
inline constexpr uint64_t kMaxReorgDepth = 500;
inline constexpr uint64_t kPruneKeep = 500;
// Bodies a chain with an archive keeps in memory: every block a reorganisation may take
// back, and the deepest fork point below them.
inline constexpr uint64_t kBodyWindow = kMaxReorgDepth + 1;
inline constexpr uint64_t kPageSize = 128;

// Aggregate block limits, below and from the version-3 fork (the ledger's figures).
using ledger::BlockLimits;
using ledger::kLimitsBeforeV3;
using ledger::kLimitsFromV3;

constexpr const BlockLimits& limits_at(types::NetworkId network, uint64_t height) {
  return ledger::limits_at(params_for(network).v3_fork_height, height);
}

// Relay policy from the version-3 fork.
inline constexpr size_t kRelayMaxPayload = 256;
inline constexpr uint64_t kRelayMinFee = 100'000;
inline constexpr uint64_t kRelayFeePerOutput = 10'000;

// Mempool.
inline constexpr size_t kMempoolMaxTxs = 10'000;
inline constexpr uint64_t kMempoolMaxBytes = 256ull * 1024 * 1024;
inline constexpr uint64_t kMempoolExpirySeconds = 21'600;
inline constexpr size_t kMaxBlockSelection = 511;

// Compact JSON bytes of transactions one template may carry: keeps every block well
// inside one 4 MiB peer line.
inline constexpr size_t kTemplateTxBytesBudget = 3'145'728;

}  // namespace quintaros::consensus
