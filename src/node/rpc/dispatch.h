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

#include <string>
#include <string_view>

#include "node/node_inner.h"
#include "node/rpc/params.h"
#include "node/rpc/records.h"

namespace quintaros::node::rpc {

RpcRes dispatch(const RpcReq& req, NodeState& node);

// The response line (no line feed) as the RPC port and the gateway send it:
// write_rpc_res(dispatch(req, node)).
std::string answer_line(const RpcReq& req, NodeState& node);

// The entry for `name`, or null ("scan_subscribe" is served by the connection itself).
const Method* find_method(std::string_view name);

}  // namespace quintaros::node::rpc
