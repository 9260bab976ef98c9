// Why an RPC method refused: a kind chosen by what the caller does next, beside the one
// line of text the response carries. Only the text goes on the wire ("error"); the kind
// lets the node and its tests tell refusals apart without reading the text.
//
//   kind            text                                                   caller's next step
//   UnknownMethod   "unknown method {}" (the method as sent)               fix the request
//   BadParams       "tx decode: {}" (the reader's message)                 fix the request
//   Loading         "chain is still loading from disk"                     ask again later
//   Pruned          "this node is pruned; bodies start at height {}"       ask from that height or another node
//   NotEnabled      "mining not enabled on this node"                      start the node with --mine
//   Stopping        "node is shutting down"                                ask another node
//   Refused         a rule's own text (admission, the chain's verdict)     change the transaction or block
//                   (admission gives its refusals as text, a full pool's among them)
//   Failed          "could not build a block template", the supply check   look at the node
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quintaros::rpc {

enum class RpcErrorKind { UnknownMethod, BadParams, Loading, Pruned, NotEnabled, Stopping, Refused, Failed };

struct RpcError {
  RpcErrorKind kind = RpcErrorKind::Failed;
  std::string text;

  static RpcError unknown_method(std::string_view method);
  static RpcError tx_decode(std::string_view reader_message);
  static RpcError loading();
  static RpcError pruned(uint64_t base_height);
  static RpcError mining_not_enabled();
  static RpcError shutting_down();
  static RpcError no_template();
  // A rule's refusal, its text unchanged.
  static RpcError refused(std::string text);
  // Something the node could not do, its text unchanged.
  static RpcError failed(std::string text);

  bool operator==(const RpcError&) const = default;
};

// "UnknownMethod", "BadParams", ...: the kind's name for logs and test traces.
std::string_view kind_name(RpcErrorKind kind);

}  // namespace quintaros::rpc
