// The wallet's client of the node's JSON-RPC port: one request line, one reply line.
//
// `NodeClient::call` opens a fresh TCP connection per request (receive time-out 60 s,
// send time-out 30 s), writes the request object {"auth"?, "id": 1, "method", "params"}
// compactly with its keys in lexicographic order and a line feed, reads one reply line
// of at most 16,777,216 bytes and closes the connection. `follow` keeps one connection
// for a subscription and reads it with `LineReader`. The transport is net::RpcClient.
//
// Failures keep their kind, so a caller can tell a refusal by the node (`NodeError`)
// from a node it could not reach or understand. Writes never raise SIGPIPE. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/rpc_client.h"
#include "rpc/envelope.h"
#include "types/environment.h"
#include "types/json_any.h"

namespace quintaros::wallet {

inline constexpr size_t kMaxReplyBytes = net::kMaxReplyBytes;

struct RpcError {
  enum class Kind {
    Unreachable,  // "cannot reach quintarosd at {}: {}"
    System,       // time-outs, failed reads and writes: the system's text
    Closed,       // "node closed the connection without answering"
    TooLong,      // "node reply exceeds 16777216 bytes"
    NotUtf8,      // "node reply is not UTF-8"
    BadResponse,  // "bad response from node: {}"
    NodeError,    // "node error: {}": the node answered with a refusal
  };
  Kind kind = Kind::System;
  std::string message;

  std::string to_string() const { return message; }
  bool operator==(const RpcError&) const = default;
};

template <class T>
using RpcResult = std::expected<T, RpcError>;

struct RpcTimeouts {
  std::chrono::milliseconds receive{60'000};  // 0: none
  std::chrono::milliseconds send{30'000};
};

// An open TCP connection; closed when dropped.
class RpcConnection {
 public:
  // Resolves "host:port" (IPv6 hosts in brackets) and tries every address in turn.
  static RpcResult<RpcConnection> open(const std::string& address, RpcTimeouts timeouts);

  // All of `text`, retried after interruptions.
  RpcResult<void> write_all(std::string_view text);
  int fd() const { return conn_.fd.get(); }

 private:
  friend class LineReader;
  explicit RpcConnection(net::RpcClient::Connection conn) : conn_(std::move(conn)) {}
  net::RpcClient::Connection conn_;
};

// Reads the reply lines of one connection through its 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(RpcConnection& conn) : conn_(&conn.conn_) {}
  // The next line with its line feed (a last line without one as it is), none at end of
  // stream; TooLong past 16,777,216 bytes, NotUtf8, or the system's read error.
  RpcResult<std::optional<std::string>> read_rpc_line();
  // The same into `line` (cleared first, its capacity kept): true with a line, false at
  // end of stream. A caller reading many large replies keeps one buffer for them all.
  RpcResult<bool> read_rpc_line_into(std::string& line);

 private:
  net::RpcClient::Connection* conn_;
};

// The compact request line (with its line feed) for one call.
using rpc::request_line;

// A reply line's value: trimmed, parsed as one JSON value; an "error" text is NodeError;
// "result" or null.
RpcResult<types::JsonAny> parse_reply(std::string_view line);

class NodeClient {
 public:
  NodeClient(std::string address, const types::Environment& env, RpcTimeouts timeouts = {})
      : address_(std::move(address)), env_(&env), timeouts_(timeouts) {}

  // One request on a connection of its own.
  RpcResult<types::JsonAny> call(std::string_view method, const types::JsonAny& params) const;
  // The same request, its reply line unread (for callers with a faster reader of their
  // own; parse_reply gives what `call` would have).
  RpcResult<std::string> call_line(std::string_view method, const types::JsonAny& params) const;
  // The same into `line`, whose capacity is kept from one reply to the next.
  RpcResult<void> call_line_into(std::string_view method, const types::JsonAny& params, std::string& line) const;

  const std::string& address() const { return address_; }
  const types::Environment& env() const { return *env_; }
  const RpcTimeouts& timeouts() const { return timeouts_; }

 private:
  std::string address_;
  const types::Environment* env_;
  RpcTimeouts timeouts_;
};

}  // namespace quintaros::wallet
