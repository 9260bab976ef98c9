// The node's one table of JSON-RPC methods. `dispatch` answers one request against the
// node state; it checks no token and knows no allow-list (its callers' business), and
// never fails outright: every failure is an error text in the response. A method's
// refusal carries its kind (rpc/rpc_error.h) up to the table; only the text is sent.
//
// Method names are exact byte strings. Parameters count only when "params" is an
// object; a numeric member counts only as a non-negative integer that fits 64 bits,
// any other value takes the method's default. Result objects come out with their keys
// in ascending byte order.
//
// Thread rules: called on RPC connection threads, several at once; each method takes
// the node-state lock in the spells its entry states and never waits for a client
// while holding it.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_inner.h"
#include "node/rpc/records.h"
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

RpcRes dispatch(const RpcReq& req, NodeState& node);

// The response line (no line feed) as the RPC port and the gateway send it: byte for
// byte write_rpc_res(dispatch(req, node)), with a text method's result spliced in as it
// was written instead of read and written again.
std::string answer_line(const RpcReq& req, NodeState& node);

// The entry for `name`, or null ("scan_subscribe" is served by the connection itself).
const Method* find_method(std::string_view name);

// A numeric parameter: "params" must be an object holding `key` as a non-negative
// integer without fraction or exponent; otherwise absent.
std::optional<uint64_t> uint_param(const nlohmann::json& params, std::string_view key);

// The node queries.
MethodResult method_peers(const nlohmann::json& params, NodeState& node);
MethodResult method_status(const nlohmann::json& params, NodeState& node);
MethodResult method_banner(const nlohmann::json& params, NodeState& node);
MethodResult method_verify_supply(const nlohmann::json& params, NodeState& node);
MethodResult method_get_utxo_root(const nlohmann::json& params, NodeState& node);

}  // namespace quintaros::node::rpc
