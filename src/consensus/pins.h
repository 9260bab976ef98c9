// Pinned block hashes: at a pinned height only the compiled hash is accepted, so a node
// never follows a different chain however long it is. Blocks up to the highest pin may
// be applied without proofs and signatures (assume-valid).
//
// No network has compiled pins yet (mainnet hashes are unknown until a mainnet chain
// exists); the table is a value the chain is built with so that it can be exercised.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "types/hash256.h"
#include "types/network_id.h"

namespace quintaros::consensus {

struct PinnedBlock {
  uint64_t height = 0;
  types::Hash256 hash{};
  bool operator==(const PinnedBlock&) const = default;
};
using PinTable = std::vector<PinnedBlock>;

// Heights at which mainnet pins belong once their hashes are known.
inline constexpr uint64_t kMainnetPinHeights[] = {25'000, 505'000, 530'000, 540'000};

// The table this build carries for `network`: empty on every network for now.
PinTable compiled_pins(types::NetworkId network);

// The pinned hash at `height`, if the table has one.
std::optional<types::Hash256> pinned_hash(const PinTable& pins, uint64_t height);

// Highest pinned height; none for an empty table.
std::optional<uint64_t> highest_pin(const PinTable& pins);

// Assume-valid is allowed on mainnet only, with at least one pin, unless the operator
// disabled it (the loader passes whether "QUINTAROS_NO_ASSUME_VALID" is set at all).
bool assume_valid_allowed(types::NetworkId network, const PinTable& pins, bool disabled_by_env);

}  // namespace quintaros::consensus
