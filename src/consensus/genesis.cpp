#include "consensus/genesis.h"

#include <fmt/format.h>

#include "crypto/hash.h"
#include "types/bytes.h"

namespace quintaros::consensus {
namespace {

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

types::GenesisConfig genesis_config(types::NetworkId network) { return types::GenesisConfig::for_network(network); }

std::string genesis_json(const types::GenesisConfig& config) {
  std::string out = "{\"network\":";
  append_json_string(out, types::name(config.network));
  out += ",\"chain_name\":";
  append_json_string(out, config.chain_name);
  out += ",\"coin_name\":";
  append_json_string(out, config.coin_name);
  out += ",\"ticker\":";
  append_json_string(out, config.ticker);
  out += ",\"allocations\":[";
  for (size_t i = 0; i < config.allocations.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += "{\"address\":";
    append_json_string(out, config.allocations[i].address);
    out += fmt::format(",\"amount_darks\":{}}}", config.allocations[i].amount_darks);
  }
  out += fmt::format("],\"protocol_version\":{},\"max_supply_tavro\":{},\"initial_reward_tavro\":{},\"halving_interval\":{}}}",
                     config.protocol_version, config.max_supply_tavro, config.initial_reward_tavro,
                     config.halving_interval);
  return out;
}

types::Hash256 genesis_hash(const types::GenesisConfig& config) {
  const std::string json = genesis_json(config);
  return types::Hash256(crypto::hash_multi("quintaros:genesis:v2", {as_bytes(json)}));
}

std::expected<void, ConsensusError> check_genesis(const types::GenesisConfig& config) {
  if (auto ok = config.validate(); !ok) return std::unexpected(ConsensusError::unfair_genesis(ok.error()));
  return {};
}

}  // namespace quintaros::consensus
