#include "node/rpc/dispatch.h"

#include <map>

#include "node/rpc/chain_methods.h"
#include "node/rpc/queries.h"
#include "types/fatal.h"

namespace quintaros::node::rpc {

namespace {

using quintaros::rpc::RpcError;

using TextMethod = std::function<TextResult(const nlohmann::json& params, NodeState& node)>;

// Methods that write their own text have it as well as the value form.
struct Entry {
  Method value;
  TextMethod text;
};

const std::map<std::string, Entry, std::less<>>& methods() {
  static const std::map<std::string, Entry, std::less<>> table = {
      {"peers", {method_peers, nullptr}},
      {"status", {method_status, nullptr}},
      {"banner", {method_banner, nullptr}},
      {"verify_supply", {method_verify_supply, nullptr}},
      {"get_utxo_root", {method_get_utxo_root, nullptr}},
      {"get_blocks", {method_get_blocks, text_get_blocks}},
      {"get_headers", {method_get_headers, nullptr}},
      {"scan_feed", {method_scan_feed, text_scan_feed}},
      {"mine_one", {method_mine_one, nullptr}},
      {"submit_tx", {method_submit_tx, nullptr}},
  };
  return table;
}

const Entry* find_entry(std::string_view name) {
  const auto& table = methods();
  const auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace

const Method* find_method(std::string_view name) {
  const Entry* entry = find_entry(name);
  return entry == nullptr ? nullptr : &entry->value;
}

MethodResult value_of(TextResult text) {
  if (!text) return std::unexpected(std::move(text.error()));
  // Our own writer's text: a parse failure is a broken writer, not a client's fault.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) fatal("a method wrote a result that is not JSON");
  return value;
}

RpcRes dispatch(const RpcReq& req, NodeState& node) {
  const Method* method = find_method(req.method);
  if (method == nullptr) return err(RpcError::unknown_method(req.method).text, req.id);
  auto result = (*method)(req.params, node);
  if (!result) return err(std::move(result.error().text), req.id);
  return ok(std::move(*result), req.id);
}

std::string answer_line(const RpcReq& req, NodeState& node) {
  const Entry* entry = find_entry(req.method);
  if (entry == nullptr || !entry->text) return write_rpc_res(dispatch(req, node));
  auto text = entry->text(req.params, node);
  if (!text) return write_rpc_res(err(std::move(text.error().text), req.id));
  return write_rpc_res_text(*text, req.id);
}

}  // namespace quintaros::node::rpc
