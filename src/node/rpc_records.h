// The JSON-RPC request and response records: one request per line, one response line.
//
//   {"method":"status","params":{},"id":7,"auth":"..."}   or   ["status", {}, 7]
//   {"result":{...},"error":null,"id":7}
//
// A request reads from exactly one JSON value: an object (keys in any order, unknown
// keys skipped, a repeated key and a missing "method" refused) or an array of one to
// four elements by position. Arrays and objects nest at most 127 levels, the request
// itself counting as the first. "params" and "id" are any value and come back as read;
// "auth" is text or null.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/json_error.h"

namespace quintaros::node::rpc {

struct RpcReq {
  std::string method;
  nlohmann::json params;  // null when absent
  nlohmann::json id;      // null when absent
  std::optional<std::string> auth;
};

struct RpcRes {
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  nlohmann::json id;
};

// The request, or the reader's description of the fault ("... at line L column C").
std::expected<RpcReq, types::JsonError> read_rpc_req(std::string_view text);

// Compact JSON, keys "result", "error", "id" in that order; no line feed.
std::string write_rpc_res(const RpcRes& res);

// The failure form.
RpcRes err(std::string message, nlohmann::json id);
RpcRes ok(nlohmann::json result, nlohmann::json id);

}  // namespace quintaros::node::rpc
