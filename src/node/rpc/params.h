// What every RPC method shares: its signature, and the readers of its parameters.
// Parameters count only when "params" is an object; anything else reads as absent.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_inner.h"
#include "rpc/rpc_error.h"
#include "types/json_any.h"

namespace quintaros::node::rpc {

// A method answers its result record (rpc/node_results.h, rpc/chain_results.h) as the
// compact JSON text the wire carries, keys in ascending order (types::to_json_dump), or
// its refusal. Pages of stored blocks are written from texts kept between calls
// (node/block_texts.h).
using MethodResult = std::expected<std::string, quintaros::rpc::RpcError>;
using Method = std::function<MethodResult(const types::JsonAny& params, NodeState& node)>;

// A numeric parameter: "params" must be an object holding `key` as a non-negative
// integer without fraction or exponent; otherwise absent.
std::optional<uint64_t> uint_param(const types::JsonAny& params, std::string_view key);

// The member `key` of "params", or null when it is absent.
types::JsonAny param(const types::JsonAny& params, std::string_view key);

}  // namespace quintaros::node::rpc
