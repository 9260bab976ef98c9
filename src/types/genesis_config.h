// The founding parameters of a chain. Consensus builds one per network and hashes
// its compact JSON into the genesis identifier, so field order is part of the format.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "types/network_id.h"
#include "types/record.h"
#include "types/types_error.h"

namespace quintaros::types {

// Always empty: the chain has no premine. Kept as a type so the field keeps its form.
struct GenesisAllocation {
  std::string address;
  uint64_t amount_darks = 0;
  bool operator==(const GenesisAllocation&) const = default;
};

struct GenesisConfig {
  NetworkId network = NetworkId::Devnet;
  std::string chain_name = "quintaros";
  std::string coin_name = "QUINTAROSCOIN";
  std::string ticker = "TAVRO";
  std::vector<GenesisAllocation> allocations;
  uint32_t protocol_version = 8;
  uint64_t max_supply_tavro = 90'000'000;
  uint64_t initial_reward_tavro = 6;
  uint64_t halving_interval = 7'500'000;

  static GenesisConfig for_network(NetworkId n) {
    GenesisConfig g;
    g.network = n;
    return g;
  }

  // Identity fields first, then premine, then supply.
  std::expected<void, TypesError> validate() const;

  bool operator==(const GenesisConfig&) const = default;
};

constexpr auto describe(std::type_identity<GenesisAllocation>) {
  return record<GenesisAllocation>("GenesisAllocation", field("address", &GenesisAllocation::address),
                                   field("amount_darks", &GenesisAllocation::amount_darks));
}

// Field order is the order of the JSON keys that the genesis identifier hashes.
constexpr auto describe(std::type_identity<GenesisConfig>) {
  return record<GenesisConfig>(
      "GenesisConfig", field("network", &GenesisConfig::network), field("chain_name", &GenesisConfig::chain_name),
      field("coin_name", &GenesisConfig::coin_name), field("ticker", &GenesisConfig::ticker),
      field("allocations", &GenesisConfig::allocations), field("protocol_version", &GenesisConfig::protocol_version),
      field("max_supply_tavro", &GenesisConfig::max_supply_tavro),
      field("initial_reward_tavro", &GenesisConfig::initial_reward_tavro),
      field("halving_interval", &GenesisConfig::halving_interval));
}

}  // namespace quintaros::types
