// The JSON-RPC envelope, one request per line and one response line, for the node's
// port and gateway and for every client of them.
//
//   {"method":"status","params":{},"id":7,"auth":"..."}   or   ["status", {}, 7]
//   {"result":{...},"error":null,"id":7}
//
// The node reads a request from exactly one JSON value: an object (keys in any order,
// unknown keys skipped, a repeated key and a missing "method" refused) or an array of
// one to four elements by position. Arrays and objects nest at most 127 levels, the
// request itself counting as the first. "params" and "id" are any value and come back
// as read; "auth" is text or null. A numeric "id" comes back as the text it arrived in,
// so one beyond 64 bits is echoed digit for digit instead of rounded.
//
// A client writes {"auth"?, "id": 1, "method", "params"} compactly with its keys in
// name order and reads the reply with read_reply; what a missing "result" or a refusal
// means is the client's own business.
#pragma once

#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "types/environment.h"
#include "types/json_any.h"
#include "types/json_error.h"

namespace quintaros::rpc {

// A request's "id": the value, and for a number also its text as it arrived (the value
// alone would round a number beyond 64 bits). Made from any value, with no text.
struct RpcId {
  types::JsonAny value;     // null when absent
  std::string number_text;  // empty unless the id was read as a number

  RpcId() = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, RpcId> && std::constructible_from<types::JsonAny, T &&>)
  RpcId(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit, as a plain value was

  // The compact JSON the response carries.
  std::string dump() const;
  bool operator==(const RpcId&) const = default;
};

struct RpcRequest {
  std::string method;
  types::JsonAny params;  // null when absent
  RpcId id;               // null when absent
  std::optional<std::string> auth;
};

struct RpcReply {
  std::optional<std::string> result;  // compact JSON text
  std::optional<std::string> error;
  RpcId id;
};

// The request, or the reader's description of the fault ("... at line L column C").
std::expected<RpcRequest, types::JsonError> read_rpc_req(std::string_view text);

// Compact JSON, keys "result", "error", "id" in that order; no line feed.
std::string write_rpc_res(const RpcReply& res);
// The success form around a result already written as compact JSON text.
std::string write_rpc_res_text(std::string_view result, const RpcId& id);

// The failure form.
RpcReply err(std::string message, RpcId id);
// The success form; `result` is compact JSON text.
RpcReply ok(std::string result, RpcId id);

// A client's request line with its line feed; "auth" is "QR_RPC_TOKEN" when that is
// set, valid UTF-8 and not empty.
std::string request_line(std::string_view method, const types::JsonAny& params, const types::Environment& env);

// A reply line as a client first reads it: whether it is an object, and its "result"
// and "error" members when it has them (a null member is there).
struct ReplyEnvelope {
  bool object = false;
  std::optional<types::JsonAny> result;
  std::optional<types::JsonAny> error;
};

// The text as one JSON value with only white space around it; the parser's message
// otherwise (types::JsonAny::parse).
std::expected<ReplyEnvelope, std::string> read_reply(std::string_view text);

}  // namespace quintaros::rpc
