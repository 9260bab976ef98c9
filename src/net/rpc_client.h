// The client side of the node's JSON-RPC port: one request line out, one reply line back,
// on a connection of its own. The wallet, the till and the status probe all speak through
// it; each words the failures for its own users.
//
//   net::RpcClientOptions options;
//   options.connect_timeout = 3s;
//   net::RpcClient client(options);
//   std::string reply;
//   auto got = client.call_into("127.0.0.1:17883",
//                               net::rpc_request_line("status", "{}", token), reply);
//
// An address is "host:port" or "[v6]:port". With `loopback_only` it must be an IP literal
// in 127.0.0.0/8 or exactly ::1 (an IPv6 scope, "[::1%N]", is kept), refused before any
// socket exists; otherwise the host is resolved and each address tried in turn.
// A reply is read up to its first line feed, at most `reply_limit` bytes with it; bytes
// behind it are not read. Interrupted connects, reads and writes are retried; writes never
// raise SIGPIPE.
//
// Thread rules: a client keeps no state between calls; any thread may use it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "net/line_reader.h"
#include "net/net_error.h"
#include "net/socket.h"

namespace quintaros::net {

// The longest reply line a client takes by default, its line feed included.
inline constexpr size_t kMaxReplyBytes = 16'777'216;

struct RpcClientOptions {
  bool loopback_only = false;
  std::optional<std::chrono::milliseconds> connect_timeout;  // none: the system's own wait
  std::chrono::milliseconds read_timeout{0};                 // each read; 0: none
  std::chrono::milliseconds write_timeout{0};                // each write; 0: none
  size_t reply_limit = kMaxReplyBytes;
};

struct RpcClientError {
  enum class Kind {
    BadAddress,   // not an address of the accepted form
    NotLoopback,  // loopback_only and a literal outside the loopback ranges
    Resolve,      // the resolver's failure (`cause`, NotFound with its text)
    Connect,      // no address took the connection: the last system error, or TimedOut
                  // "connection timed out" when connect_timeout passed
    Setup,        // a socket option could not be set
    Write,
    Read,         // `cause`; Kind::TimedOut when the read time-out fired
    TooLong,      // more than reply_limit bytes without a line feed (they are in the reply)
  };
  Kind kind;
  NetError cause;
  bool operator==(const RpcClientError&) const = default;
};

// A loopback literal with its port as loopback_only accepts it.
struct LoopbackAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};
std::expected<LoopbackAddr, RpcClientError> parse_loopback_addr(std::string_view text);

// {"auth"?, "id": 1, "method", "params"} compactly, members in name order, with its line
// feed; "auth" only for a token that is not empty. `params` is JSON text.
std::string rpc_request_line(std::string_view method, std::string_view params, std::string_view token);

class RpcClient {
 public:
  explicit RpcClient(RpcClientOptions options) : options_(options) {}

  // An open connection to the node and its reader, for a caller that reads a stream of
  // reply lines (a subscription).
  struct Connection {
    OwnedFd fd;
    LineReader reader;
    // The next line into `line` as call_into reads it: true with a line (the last one may
    // lack its line feed), false at the end of the stream.
    std::expected<bool, RpcClientError> read_line_into(std::string& line, size_t limit);
  };
  std::expected<Connection, RpcClientError> connect(std::string_view address) const;

  // Connects, sends `request` (a whole line), reads one reply line into `reply` (cleared
  // first, its capacity kept) and closes. An empty reply means the node closed first.
  std::expected<void, RpcClientError> call_into(std::string_view address, std::string_view request,
                                                std::string& reply) const;

  const RpcClientOptions& options() const { return options_; }

 private:
  RpcClientOptions options_;
};

}  // namespace quintaros::net
