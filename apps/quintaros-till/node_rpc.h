// The till's client of the node's JSON-RPC port: loopback addresses only, one fresh
// connection per request, no retry.
//
// `rpc` parses the address on every call (a dotted IPv4 address or a bracketed IPv6 one,
// each with a port; no host names), refuses anything outside 127.0.0.0/8 and ::1 before
// a socket exists, connects within 3 s, writes {"auth"?, "id": 1, "method", "params"}
// compactly with its members in name order, reads one reply line of at most 16,777,216
// bytes (10 s per read or write), closes the connection, and only then parses the reply
// (nesting at most 128 levels). The node's own error text is not passed on.
// One thread; nothing survives a call.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/blocks.h"
#include "net/rpc_client.h"
#include "rpc/envelope.h"
#include "types/environment.h"
#include "types/error.h"
#include "types/json_any.h"

namespace quintaros::till_app {

inline constexpr size_t kMaxReplyLine = net::kMaxReplyBytes;  // its line feed included
inline constexpr size_t kMaxJsonDepth = 128;

namespace msg {
inline constexpr std::string_view kBadAddress = "invalid socket address syntax";
inline constexpr std::string_view kNotLoopback = "RPC must be loopback";
inline constexpr std::string_view kConnectTimeout = "connection timed out";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kReplyTooLarge = "Node response too large";
inline constexpr std::string_view kNodeRefused = "Node refused request";
inline constexpr std::string_view kMissingResult = "Missing node result";
}  // namespace msg

struct RpcLimits {
  std::chrono::milliseconds connect{3'000};
  std::chrono::milliseconds io{10'000};  // each read and each write
};

using SocketAddress = net::LoopbackAddr;

// kBadAddress or kNotLoopback.
std::expected<SocketAddress, types::Error> parse_loopback_address(std::string_view text);

// The request line with its line feed; "auth" is "QR_RPC_TOKEN" when that is set,
// valid UTF-8 and not empty.
using rpc::request_line;

// The reply's "result". Errors: the messages above, the system's text for socket
// failures and time-outs, the JSON reader's message for a reply that is no JSON value.
std::expected<types::JsonAny, types::Error> rpc(std::string_view address, std::string_view method,
                                         const types::JsonAny& params, const types::Environment& env,
                                         RpcLimits limits = {});

// The reply line of one request, unparsed (the line checks of `rpc` done): for a caller
// with a faster reader of its own; reply_result gives what `rpc` would have.
std::expected<std::string, types::Error> rpc_line(std::string_view address, std::string_view method,
                                           const types::JsonAny& params, const types::Environment& env,
                                           RpcLimits limits = {});
std::expected<types::JsonAny, types::Error> reply_result(std::string_view line);

// One "get_blocks" page from `from`: the reply read straight into blocks when it has the
// usual shape, else as `rpc` and read_page would read it, with the same answers.
std::expected<std::vector<consensus::Block>, types::Error> rpc_page(std::string_view address, uint64_t from, uint64_t limit,
                                                             const types::Environment& env, RpcLimits limits = {});

// A "get_blocks" result as blocks, in array order; the JSON reader's message for a value
// that is no array or an element that is no block.
std::expected<std::vector<consensus::Block>, types::Error> read_page(const types::JsonAny& value);

}  // namespace quintaros::till_app
