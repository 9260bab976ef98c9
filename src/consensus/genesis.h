// The genesis of each network. There is no genesis block: the genesis is a hash, the
// tip hash of the empty chain, and the first block (height 0) links to it.
#pragma once

#include <expected>
#include <string>

#include "consensus/consensus_error.h"
#include "types/genesis_config.h"
#include "types/hash256.h"
#include "types/network_id.h"

namespace quintaros::consensus {

// The founding record of `network`: fixed identity, no allocations.
types::GenesisConfig genesis_config(types::NetworkId network);

// Its compact JSON, keys in declared order, no whitespace: the bytes the genesis hash
// covers, so they must never change.
std::string genesis_json(const types::GenesisConfig& config);

// hash_multi("quintaros:genesis:v2"; compact JSON), one part.
types::Hash256 genesis_hash(const types::GenesisConfig& config);

// The identity check a chain makes before it is built: UnfairGenesis carrying the
// record's own refusal.
std::expected<void, ConsensusError> check_genesis(const types::GenesisConfig& config);

}  // namespace quintaros::consensus
