// The JSON-RPC request and response records: one request per line, one response line.
//
//   {"method":"status","params":{},"id":7,"auth":"..."}   or   ["status", {}, 7]
//   {"result":{...},"error":null,"id":7}
//
// A request reads from exactly one JSON value: an object (keys in any order, unknown
// keys skipped, a repeated key and a missing "method" refused) or an array of one to
// four elements by position. Arrays and objects nest at most 127 levels, the request
// itself counting as the first. "params" and "id" are any value and come back as read;
// "auth" is text or null. A numeric "id" comes back as the text it arrived in, so one
// beyond 64 bits is echoed digit for digit instead of rounded.
#pragma once

#include <nlohmann/json.hpp>

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/json_error.h"

namespace quintaros::node::rpc {

// A request's "id": the value, and for a number also its text as it arrived (the value
// alone would round a number beyond 64 bits). Made from any value, with no text.
struct RpcId {
  nlohmann::json value;     // null when absent
  std::string number_text;  // empty unless the id was read as a number

  RpcId() = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, RpcId> && std::constructible_from<nlohmann::json, T &&>)
  RpcId(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, as a plain value was

  // The compact JSON the response carries.
  std::string dump() const;
  bool operator==(const RpcId&) const = default;
};

struct RpcReq {
  std::string method;
  nlohmann::json params;  // null when absent
  RpcId id;               // null when absent
  std::optional<std::string> auth;
};

struct RpcRes {
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;
  RpcId id;
};

// The request, or the reader's description of the fault ("... at line L column C").
std::expected<RpcReq, types::JsonError> read_rpc_req(std::string_view text);

// Compact JSON, keys "result", "error", "id" in that order; no line feed.
std::string write_rpc_res(const RpcRes& res);
// The success form around a result already written as compact JSON text.
std::string write_rpc_res_text(std::string_view result, const RpcId& id);

// The failure form.
RpcRes err(std::string message, RpcId id);
RpcRes ok(nlohmann::json result, RpcId id);

}  // namespace quintaros::node::rpc
