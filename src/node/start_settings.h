// Settings that NodeHandle::start derives from the configuration and environment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/environment.h"
#include "types/network_id.h"

namespace quintaros::node {

inline constexpr unsigned kMaxMiningThreads = 64;

// "QR_MINING_THREADS" when it is an unsigned decimal (optional "+", digits only, no
// overflow) other than 0; else `processors` - 1, at least 1. At most 64.
unsigned mining_threads_from(const types::Environment& env, size_t processors);

// The text after the last ":" of `listen` (all of it without one) as a u16 with an
// optional "+"; else the network's default P2P port.
uint16_t listen_port_from(std::string_view listen, types::NetworkId network);

// An unsigned decimal with an optional leading "+", nothing else.
std::optional<uint64_t> parse_plus_decimal(std::string_view text);

}  // namespace quintaros::node
