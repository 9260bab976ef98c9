/*
 * Looks up a request's method by name, runs it and wraps its text or its refusal in a response.
 * Both outcomes carry the request's id, so the client can match them.
 */
#include "node/rpc/dispatch.h"

#include <map>

#include "node/rpc/chain_methods.h"
#include "node/rpc/queries.h"

namespace quintaros::node::rpc {

namespace {

using quintaros::rpc::RpcError;

// Built once on first use and constant afterwards, so connection threads read it without a lock.
// The transparent comparison finds a string_view without building a string.
const std::map<std::string, Method, std::less<>>& methods() {
  static const std::map<std::string, Method, std::less<>> table = {
      {"peers", method_peers},
      {"status", method_status},
      {"banner", method_banner},
      {"verify_supply", method_verify_supply},
      {"get_utxo_root", method_get_utxo_root},
      {"get_blocks", method_get_blocks},
      {"get_headers", method_get_headers},
      {"scan_feed", method_scan_feed},
      {"mine_one", method_mine_one},
      {"submit_tx", method_submit_tx},
  };
  return table;
}

}  // namespace

const Method* find_method(std::string_view name) {
  const auto& table = methods();
  const auto it = table.find(name);
  // Points into the static table, so it stays valid after the call.
  return it == table.end() ? nullptr : &it->second;
}

RpcRes dispatch(const RpcReq& req, NodeState& node) {
  const Method* method = find_method(req.method);
  if (method == nullptr) return err(RpcError::unknown_method(req.method).text, req.id);
  auto result = (*method)(req.params, node);
  if (!result) return err(std::move(result.error().text), req.id);
  return ok(std::move(*result), req.id);
}

std::string answer_line(const RpcReq& req, NodeState& node) { return write_rpc_res(dispatch(req, node)); }

}  // namespace quintaros::node::rpc
