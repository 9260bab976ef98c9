/*
 * Searches a pin table by plain scans, so its entries need no particular order; an empty table
 * answers none to both lookups and keeps assume-valid off.
 */
#include "consensus/pins.h"

#include <algorithm>

namespace quintaros::consensus {

PinTable compiled_pins(types::NetworkId) { return {}; }

std::optional<types::Hash256> pinned_hash(const PinTable& pins, uint64_t height) {
  // If a height is listed twice, the first entry wins.
  for (const PinnedBlock& p : pins) {
    if (p.height == height) return p.hash;
  }
  return std::nullopt;
}

std::optional<uint64_t> highest_pin(const PinTable& pins) {
  if (pins.empty()) return std::nullopt;
  return std::max_element(pins.begin(), pins.end(), [](auto& a, auto& b) { return a.height < b.height; })->height;
}

bool assume_valid_allowed(types::NetworkId network, const PinTable& pins, bool disabled_by_env) {
  return network == types::NetworkId::Mainnet && !pins.empty() && !disabled_by_env;
}

}  // namespace quintaros::consensus
