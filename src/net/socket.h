// Plain POSIX TCP sockets behind a few functions: the one socket layer of the peer
// protocol, the node's RPC server and the wallet's client.
//
//   auto listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
//   auto conn = net::accept_for(listener->get(), std::chrono::milliseconds(500));
//   // elsewhere
//   auto fd = net::tcp_socket(addr.family());          // not connected yet
//   tracker.register(fd->get());                        // a stop can now cut it
//   net::connect_with_timeout(fd->get(), addr, 8s);     // never blocks past 8 s
//   net::set_read_timeout(fd->get(), 10s);
//   net::write_all(fd->get(), bytes);                   // MSG_NOSIGNAL, whole buffer
//
// Every descriptor is created close-on-exec and owned by exactly one OwnedFd, which
// closes it when dropped. Sockets stay in blocking mode apart from the connect itself;
// read and write time-outs are the socket's own (SO_RCVTIMEO, SO_SNDTIMEO) and surface
// as NetError::Kind::TimedOut. No write raises SIGPIPE (every send uses MSG_NOSIGNAL).
//
// Thread rules: the functions keep no state. A descriptor may be shut down
// (shutdown_both) from any thread while another blocks on it: that is how a stop cuts
// a connect, read or write in progress.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/net_error.h"
#include "types/bytes.h"

namespace quintaros::net {

using NetResult = std::expected<void, NetError>;

// A descriptor with one owner; closes on destruction. Move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 address without a port.
struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  static IpAddr v4_of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {false, {a, b, c, d}}; }
  // Strict literals only: "1.2.3.4" (four decimal parts, no leading zeros) or an IPv6
  // text without brackets ("::1", "::ffff:1.2.3.4").
  static std::optional<IpAddr> parse(std::string_view text);
  static std::optional<IpAddr> parse_v4(std::string_view text);
  static std::optional<IpAddr> parse_v6(std::string_view text);

  // "1.2.3.4", or the standard IPv6 text ("2a00::5", "::ffff:1.2.3.4").
  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;
};

// An IP address and a port, convertible to and from the system's sockaddr.
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(IpAddr ip, uint16_t port) : ip_(ip), port_(port) {}

  // "a.b.c.d:port" or "[ipv6]:port"; no names, no blanks. Port 0 is allowed.
  static std::optional<SocketAddr> parse(std::string_view text);
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  const IpAddr& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  int family() const { return ip_.v6 ? AF_INET6 : AF_INET; }
  // Fills `out`; returns the length to pass to bind or connect.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  // "1.2.3.4:80" or "[2a00::1]:80".
  std::string to_string() const;
  bool operator==(const SocketAddr&) const = default;

 private:
  IpAddr ip_;
  uint16_t port_ = 0;
};

// An address text cut at its last colon: "host:port", "[v6]:port" (brackets removed,
// `bracketed` set). Nothing is checked beyond the colon; none without one.
struct HostPort {
  std::string host;
  std::string port;
  bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view address);

// The system resolver (getaddrinfo, TCP) on a host name or IP literal, in its order.
// A resolver failure is Kind::NotFound with the resolver's text; an empty answer is
// an empty list.
std::expected<std::vector<SocketAddr>, NetError> resolve(const std::string& host, uint16_t port);

// A fresh, unconnected TCP socket of the family (AF_INET, AF_INET6), close-on-exec.
std::expected<OwnedFd, NetError> tcp_socket(int family);

// Connects `fd` (from tcp_socket) to `addr`, waiting at most `timeout`. The socket is
// non-blocking only during the wait and blocking again on return, whatever the outcome.
// A wait that ends without a connection is TimedOut "connection timed out"; a socket
// shut down meanwhile fails with the system's error (or ENOTCONN) instead of passing
// as connected. The descriptor stays the caller's on failure.
NetResult connect_with_timeout(int fd, const SocketAddr& addr, std::chrono::milliseconds timeout);
// The same on a system address (an IPv6 scope kept).
NetResult connect_with_timeout(int fd, const sockaddr* addr, socklen_t len, std::chrono::milliseconds timeout);

// tcp_socket then connect_with_timeout.
std::expected<OwnedFd, NetError> tcp_connect(const SocketAddr& addr, std::chrono::milliseconds timeout);

// How a listening socket is made: SO_REUSEADDR is always asked for, and a refusal of it
// fails the bind only when `reuse_addr_required`.
struct BindOptions {
  bool listen = true;  // false: bound only (see tcp_bind)
  bool reuse_addr_required = true;
  bool nonblocking = false;  // the listener itself; accepted sockets are blocking
  int backlog = 128;
};
// A TCP socket of the address's family bound to it as `options` say; the first failing
// step's system error.
std::expected<OwnedFd, NetError> bind_socket(const SocketAddr& addr, const BindOptions& options);
std::expected<OwnedFd, NetError> bind_socket(const sockaddr* addr, socklen_t len, const BindOptions& options);

// A listening socket bound to `addr` (SO_REUSEADDR; port 0 picks a free one).
std::expected<OwnedFd, NetError> tcp_listen(const SocketAddr& addr, int backlog = 128);
// The same socket bound but not yet listening: it holds the port, and connections to it
// are refused until `listen` is called on it.
std::expected<OwnedFd, NetError> tcp_bind(const SocketAddr& addr);

struct Accepted {
  OwnedFd fd;  // blocking, close-on-exec
  SocketAddr peer;
};
// Waits at most `timeout` for one connection on `listener`: TimedOut when none came.
// Interrupted waits are retried with the time that is left.
std::expected<Accepted, NetError> accept_for(int listener, std::chrono::milliseconds timeout);

// SO_RCVTIMEO / SO_SNDTIMEO; zero means no time-out (block for ever).
NetResult set_read_timeout(int fd, std::chrono::milliseconds timeout);
NetResult set_write_timeout(int fd, std::chrono::milliseconds timeout);
// TCP_NODELAY.
NetResult set_nodelay(int fd, bool on);

// Sends every byte (retrying interrupted and short sends) with MSG_NOSIGNAL. A peer that
// hung up is BrokenPipe or ConnectionReset; a send time-out is TimedOut. Part of the data
// may have been sent when it fails.
NetResult write_all(int fd, types::ByteSpan data);
NetResult write_all(int fd, std::string_view data);

// shutdown(SHUT_RDWR); errors ignored (the socket may be unconnected or closed already).
void shutdown_both(int fd);

// The peer's and the local address of a connected socket.
std::expected<SocketAddr, NetError> peer_addr(int fd);
std::expected<SocketAddr, NetError> local_addr(int fd);

}  // namespace quintaros::net
