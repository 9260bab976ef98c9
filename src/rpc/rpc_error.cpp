/*
 * Builds each refusal as a kind paired with its line of text, so that callers pick a named case
 * and the wording stays in one place. Cases with a fixed meaning set their own text, while refused
 * and failed carry the caller's text through.
 */
#include "rpc/rpc_error.h"

#include <fmt/format.h>

namespace quintaros::rpc {

RpcError RpcError::unknown_method(std::string_view method) {
  return {RpcErrorKind::UnknownMethod, fmt::format("unknown method {}", method)};
}
RpcError RpcError::tx_decode(std::string_view reader_message) {
  return {RpcErrorKind::BadParams, fmt::format("tx decode: {}", reader_message)};
}
RpcError RpcError::loading() { return {RpcErrorKind::Loading, "chain is still loading from disk"}; }
RpcError RpcError::pruned(uint64_t base_height) {
  return {RpcErrorKind::Pruned, fmt::format("this node is pruned; bodies start at height {}", base_height)};
}
RpcError RpcError::mining_not_enabled() { return {RpcErrorKind::NotEnabled, "mining not enabled on this node"}; }
RpcError RpcError::shutting_down() { return {RpcErrorKind::Stopping, "node is shutting down"}; }
// Shares its kind with failed(), so only the text tells the two apart.
RpcError RpcError::no_template() { return {RpcErrorKind::Failed, "could not build a block template"}; }
RpcError RpcError::refused(std::string text) { return {RpcErrorKind::Refused, std::move(text)}; }
RpcError RpcError::failed(std::string text) { return {RpcErrorKind::Failed, std::move(text)}; }

std::string_view kind_name(RpcErrorKind kind) {
  // Having no default label lets a compiler warn when a new kind is not handled here.
  switch (kind) {
    case RpcErrorKind::UnknownMethod: return "UnknownMethod";
    case RpcErrorKind::BadParams: return "BadParams";
    case RpcErrorKind::Loading: return "Loading";
    case RpcErrorKind::Pruned: return "Pruned";
    case RpcErrorKind::NotEnabled: return "NotEnabled";
    case RpcErrorKind::Stopping: return "Stopping";
    case RpcErrorKind::Refused: return "Refused";
    case RpcErrorKind::Failed: return "Failed";
  }
  // Reached only by a value outside the enumerators; it gives the same kind a default-built
  // RpcError has.
  return "Failed";
}

}  // namespace quintaros::rpc
