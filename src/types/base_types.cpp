/*
 * Turns the basic value types into text and back, and checks a genesis configuration against the
 * fixed identity, allocation and supply rules. Parsing and validation hand failures back as
 * TypesError values, which have a readable form for messages and a debug form that names the
 * variant. Network names are looked up through the same name() function that yields them, so the
 * two directions cannot drift apart.
 */
#include <fmt/format.h>

#include "types/amount.h"
#include "types/bytes.h"
#include "types/genesis_config.h"
#include "types/hash256.h"
#include "types/network_id.h"
#include "types/types_error.h"

namespace quintaros::types {

std::string TypesError::to_string() const {
  switch (kind) {
    case Kind::InvalidHex: return "invalid hex";
    case Kind::InvalidHashLength: return "hash must be 32 bytes";
    case Kind::PremineForbidden: return fmt::format("fair launch violated: {} genesis allocation(s)", count);
    case Kind::IdentityMismatch: return "coin identity mismatch";
    case Kind::SupplyMismatch: return "max supply mismatch";
  }
  // Reached only when kind holds none of the enumerators.
  return "invalid hex";
}

std::string TypesError::debug_string() const {
  switch (kind) {
    case Kind::InvalidHex: return "InvalidHex";
    case Kind::InvalidHashLength: return "InvalidHashLength";
    case Kind::PremineForbidden: return fmt::format("PremineForbidden {{ count: {} }}", count);
    case Kind::IdentityMismatch: return "IdentityMismatch";
    case Kind::SupplyMismatch: return "SupplyMismatch";
  }
  return "InvalidHex";
}

std::expected<Hash256, TypesError> Hash256::from_hex(std::string_view text) {
  auto bytes = quintaros::types::from_hex(text);
  if (!bytes) return std::unexpected(TypesError::invalid_hex());
  // 62 valid digits decode to 31 bytes and end here, while 63 digits already failed above because
  // their count is odd.
  if (bytes->size() != 32) return std::unexpected(TypesError::invalid_hash_length());
  Hash256 h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

std::string Hash256::to_string() const { return to_hex(bytes); }

std::string Hash256::debug_string() const { return fmt::format("Hash256([{}])", fmt::join(bytes, ", ")); }

std::string debug_string(NetworkId n) {
  switch (n) {
    case NetworkId::Mainnet: return "Mainnet";
    case NetworkId::Testnet: return "Testnet";
    case NetworkId::Devnet: return "Devnet";
  }
  return "Devnet";
}

std::optional<NetworkId> network_from_name(std::string_view text) {
  for (NetworkId n : kAllNetworks) {
    if (name(n) == text) return n;
  }
  return std::nullopt;
}

std::string Amount::to_string() const {
  // 150,000,000 darks splits into 1 and 50,000,000, giving 1.50000000; without the zero padding, 5
  // darks would print as 0.5.
  return fmt::format("{}.{:08} TAVRO", darks / kDarksPerCoin, darks % kDarksPerCoin);
}

std::expected<void, TypesError> GenesisConfig::validate() const {
  if (chain_name != "quintaros" || coin_name != "QUINTAROSCOIN" || ticker != "TAVRO") {
    return std::unexpected(TypesError::identity_mismatch());
  }
  // A single entry is enough to fail, even one with a zero amount.
  if (!allocations.empty()) return std::unexpected(TypesError::premine_forbidden(allocations.size()));
  if (max_supply_tavro != 90'000'000) return std::unexpected(TypesError::supply_mismatch());
  return {};
}

}  // namespace quintaros::types
