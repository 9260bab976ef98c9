/*
 * Builds a network's founding record, renders it as JSON and hashes that text under a fixed tag,
 * with a separate validity check.
 */
#include "consensus/genesis.h"

#include "crypto/hash.h"
#include "types/bytes.h"
#include "types/json_writer.h"

namespace quintaros::consensus {

types::GenesisConfig genesis_config(types::NetworkId network) { return types::GenesisConfig::for_network(network); }

std::string genesis_json(const types::GenesisConfig& config) { return types::to_json_string(config); }

types::Hash256 genesis_hash(const types::GenesisConfig& config) {
  const std::string json = genesis_json(config);
  return types::Hash256(crypto::hash_multi("quintaros:genesis:v2", {types::as_bytes(json)}));
}

// genesis_hash does not validate, so a config refused here still gets a hash; callers must check
// the result themselves.
std::expected<void, ConsensusError> check_genesis(const types::GenesisConfig& config) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ConsensusError::unfair_genesis(ok.error()));
  return {};
}

}  // namespace quintaros::consensus
