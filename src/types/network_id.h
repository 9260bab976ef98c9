// The network a chain belongs to. The index selects every per-network table.
#pragma once

#include <cstdint>
#include <fmt/format.h>
#include <optional>
#include <string>
#include <string_view>

#include "types/record.h"

namespace quintaros::types {

enum class NetworkId : uint8_t { Mainnet = 0, Testnet = 1, Devnet = 2 };

inline constexpr NetworkId kAllNetworks[] = {NetworkId::Mainnet, NetworkId::Testnet, NetworkId::Devnet};

constexpr size_t index(NetworkId n) { return static_cast<size_t>(n); }

// "mainnet", "testnet", "devnet".
constexpr std::string_view name(NetworkId n) {
  switch (n) {
    case NetworkId::Mainnet: return "mainnet";
    case NetworkId::Testnet: return "testnet";
    case NetworkId::Devnet: return "devnet";
  }
  return "devnet";
}
inline std::string to_string(NetworkId n) { return std::string(name(n)); }
// "Mainnet", "Testnet", "Devnet".
std::string debug_string(NetworkId n);

// Exactly the lower-case names.
std::optional<NetworkId> network_from_name(std::string_view text);

inline constexpr std::string_view kNetworkIdJsonNames[] = {"mainnet", "testnet", "devnet"};
inline constexpr std::string_view kNetworkIdDebugNames[] = {"Mainnet", "Testnet", "Devnet"};
inline constexpr EnumNames kNetworkIdNames{"NetworkId", kNetworkIdJsonNames, kNetworkIdDebugNames};

// JSON: the lower-case name (or {"name":null} when read); binary: the index as u32.
template <>
struct Codec<NetworkId> : UnitEnumCodec<NetworkId, kNetworkIdNames> {};

}  // namespace quintaros::types

template <>
struct fmt::formatter<quintaros::types::NetworkId> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(quintaros::types::NetworkId n, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quintaros::types::name(n));
  }
};
