// The dispatcher's queries of the node's identity and state.
//
//   "peers"          the genesis and the publishable peers
//   "status"         the node's state (status_snapshot.h)
//   "banner"         the coin's fixed figures
//   "verify_supply"  the ledger's supply check
//   "get_utxo_root"  the block count, the kernel sum and the UTXO root
//
// The tip these name, and every figure of it, is the durable one (durable_tip.h): a
// block whose save is still running, or failed, is not in them yet.
#pragma once


#include "node/node_inner.h"
#include "node/rpc/params.h"

namespace quintaros::node::rpc {

MethodResult method_peers(const types::JsonAny& params, NodeState& node);
MethodResult method_status(const types::JsonAny& params, NodeState& node);
MethodResult method_banner(const types::JsonAny& params, NodeState& node);
MethodResult method_verify_supply(const types::JsonAny& params, NodeState& node);
MethodResult method_get_utxo_root(const types::JsonAny& params, NodeState& node);

}  // namespace quintaros::node::rpc
