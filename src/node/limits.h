// Figures several rooms of the node share: the mainnet seeds, the size of a peer list,
// the blocks of one page and the reorganisation window (the last two are the chain's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "consensus/params.h"

namespace quintaros::node {

// Dialled and published on mainnet only.
inline const std::vector<std::string>& mainnet_seeds() {
  static const std::vector<std::string> seeds = {"seed1.quintaros.net:17891", "seed2.quintaros.net:17891",
                                                 "seed3.quintaros.net:17891"};
  return seeds;
}

// Entries of one peer list at most: the peer file, the dial candidates, a directory's
// answer, and the addresses learned from peers.
inline constexpr size_t kPeerListLimit = 128;

// Blocks of one get_blocks page, asked for or served.
inline constexpr uint64_t kBlockPage = consensus::kPageSize;

// Forks deeper below the tip than this are neither fetched nor tried.
inline constexpr uint64_t kReorgWindow = consensus::kMaxReorgDepth;

}  // namespace quintaros::node
