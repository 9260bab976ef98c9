// What every RPC method shares: its signature, and the readers of its parameters.
// Parameters count only when "params" is an object; anything else reads as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_inner.h"
#include "rpc/rpc_error.h"

namespace quintaros::node::rpc {

// A method answers its result record (rpc/node_results.h, rpc/chain_results.h) as a value
// written from the record's description, or its refusal.
using MethodResult = std::expected<nlohmann::json, quintaros::rpc::RpcError>;
using Method = std::function<MethodResult(const nlohmann::json& params, NodeState& node)>;

// A method that writes its result's JSON text itself, as the wire carries it: pages of
// stored blocks, made of texts kept between calls (node/block_texts.h). Its entry in the
// table also answers a value, read back from that text.
using TextResult = std::expected<std::string, quintaros::rpc::RpcError>;

// A text result as a value, for callers that read the result rather than send it.
MethodResult value_of(TextResult text);

// A numeric parameter: "params" must be an object holding `key` as a non-negative
// integer without fraction or exponent; otherwise absent.
std::optional<uint64_t> uint_param(const nlohmann::json& params, std::string_view key);

// The member `key` of "params", or null when it is absent.
const nlohmann::json& param(const nlohmann::json& params, std::string_view key);

}  // namespace quintaros::node::rpc
