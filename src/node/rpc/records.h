// The node's names for the JSON-RPC envelope (rpc/envelope.h), which its port, its
// gateway and the subscriptions use.
#pragma once

#include "rpc/envelope.h"

namespace quintaros::node::rpc {

using RpcReq = quintaros::rpc::RpcRequest;
using RpcRes = quintaros::rpc::RpcReply;
using quintaros::rpc::err;
using quintaros::rpc::ok;
using quintaros::rpc::read_rpc_req;
using quintaros::rpc::RpcId;
using quintaros::rpc::write_rpc_res;
using quintaros::rpc::write_rpc_res_text;

}  // namespace quintaros::node::rpc
