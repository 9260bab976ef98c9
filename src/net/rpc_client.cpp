/*
 * Turns an address text into a connected TCP stream, sends one request line and reads reply lines
 * back. The address is either held to a loopback literal before a socket exists or resolved and
 * tried entry by entry; both ways go through the same attempt step in connect, which then sets the
 * time-outs and pairs the descriptor with a line reader. call_into runs connect, write and one
 * read in that order, and the connection closes when it returns. Each stage reports its own error
 * kind, with the socket layer's error as the cause where there is one.
 */
#include "net/rpc_client.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstdint>

#include "types/json_writer.h"

namespace quintaros::net {
namespace {

using Kind = RpcClientError::Kind;

std::unexpected<RpcClientError> fail(Kind kind, NetError cause = {}) {
  return std::unexpected(RpcClientError{kind, std::move(cause)});
}

// A decimal port: one to five digits, at most 65535.
std::optional<uint16_t> decimal_port(std::string_view text) {
  // The five-digit limit keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// A blocking connect, retried when interrupted.
NetResult connect_blocking(int fd, const sockaddr* addr, socklen_t len) {
  int rc;
  do rc = ::connect(fd, addr, len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(NetError::from_errno(errno));
  return {};
}

}  // namespace

std::expected<LoopbackAddr, RpcClientError> parse_loopback_addr(std::string_view text) {
  LoopbackAddr out;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The bracket must be followed by a colon, so "[::1]" without a port is refused here, before
    // the index could run past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail(Kind::BadAddress);
    std::string host(text.substr(1, close - 1));
    uint32_t scope = 0;
    if (const size_t pct = host.find('%'); pct != std::string::npos) {
      const std::string_view digits = std::string_view(host).substr(pct + 1);
      // Ten digits are enough for any 32-bit scope and fit the 64-bit sum, so the range check
      // below sees the true value.
      if (digits.empty() || digits.size() > 10) return fail(Kind::BadAddress);
      uint64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return fail(Kind::BadAddress);
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (v > UINT32_MAX) return fail(Kind::BadAddress);
      scope = static_cast<uint32_t>(v);
      // inet_pton takes no scope, so the host is cut back to the bare address: "::1%3" leaves
      // "::1" and scope 3.
      host.resize(pct);
    }
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    const auto port = decimal_port(text.substr(close + 2));
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1 || !port) return fail(Kind::BadAddress);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*port);
    a6->sin6_scope_id = scope;
    out.length = sizeof(sockaddr_in6);
    // Exactly ::1; a mapped 127.x address is not the local IPv6 host.
    if (!IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr)) return fail(Kind::NotLoopback);
    return out;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(Kind::BadAddress);
  const std::string host(text.substr(0, colon));
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  const auto port = decimal_port(text.substr(colon + 1));
  // The cut was at the last colon, so an IPv6 text without brackets such as "::1:80" leaves "::1"
  // as host and is refused.
  if (host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1 || !port)
    return fail(Kind::BadAddress);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*port);
  out.length = sizeof(sockaddr_in);
  if ((ntohl(a4->sin_addr.s_addr) >> 24) != 127) return fail(Kind::NotLoopback);
  return out;
}

std::string rpc_request_line(std::string_view method, std::string_view params, std::string_view token) {
  std::string out = "{";
  if (!token.empty()) {
    out += "\"auth\":";
    types::append_json(out, std::string(token));
    out += ',';
  }
  out += "\"id\":1,\"method\":";
  types::append_json(out, std::string(method));
  out += ",\"params\":";
  // `params` goes in as it stands, without quoting. It must be complete JSON and hold no raw line
  // feed, which would end the request early.
  out += params;
  out += "}\n";
  return out;
}

std::expected<RpcClient::Connection, RpcClientError> RpcClient::connect(std::string_view address) const {
  // One socket per address tried: the last failure is the one reported.
  auto attempt = [&](int family, int protocol, const sockaddr* to, socklen_t len) -> std::expected<OwnedFd, NetError> {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) return std::unexpected(NetError::from_errno(errno));
    // Owned from here on, so a failed attempt closes its socket before the next address is tried.
    OwnedFd owned(fd);
    // The time-out covers one attempt, not the whole call: three silent addresses at 3 s each can
    // take 9 s.
    auto done = options_.connect_timeout ? connect_with_timeout(fd, to, len, *options_.connect_timeout)
                                         : connect_blocking(fd, to, len);
    if (!done) return std::unexpected(std::move(done.error()));
    return owned;
  };
  // Stands as the result if the resolver's list has no entry to try; each attempt overwrites it.
  std::expected<OwnedFd, NetError> fd = std::unexpected(NetError::from_errno(ECONNREFUSED));
  if (options_.loopback_only) {
    auto to = parse_loopback_addr(address);
    if (!to) return std::unexpected(std::move(to.error()));
    fd = attempt(to->family(), 0, reinterpret_cast<const sockaddr*>(&to->storage), to->length);
  } else {
    const auto hp = split_host_port(address);
    // Only the port is checked for being empty; the host text goes to the resolver as it is.
    if (!hp || hp->port.empty()) return fail(Kind::BadAddress);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found); rc != 0)
      return fail(Kind::Resolve, NetError::of(NetError::Kind::NotFound, ::gai_strerror(rc)));
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
      fd = attempt(ai->ai_family, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen);
      if (fd) break;
    }
    ::freeaddrinfo(found);
  }
  if (!fd) return fail(Kind::Connect, std::move(fd.error()));
  // The time-outs are set after connecting because on Linux SO_SNDTIMEO would also bound a
  // blocking connect. Zero leaves the socket as created, without a time-out.
  if (options_.read_timeout.count() > 0) {
    if (auto r = set_read_timeout(fd->get(), options_.read_timeout); !r) return fail(Kind::Setup, std::move(r.error()));
  }
  if (options_.write_timeout.count() > 0) {
    if (auto r = set_write_timeout(fd->get(), options_.write_timeout); !r) return fail(Kind::Setup, std::move(r.error()));
  }
  // Read before the move below, which leaves the old owner holding -1. The reader works on this
  // number, so it is usable only while the connection's `fd` is open.
  const int raw = fd->get();
  return Connection{std::move(*fd), LineReader(raw)};
}

std::expected<bool, RpcClientError> RpcClient::Connection::read_line_into(std::string& line, size_t limit) {
  auto got = reader.read_line_into(line, limit);
  if (got) return true;
  switch (got.error().kind) {
    case LineError::Kind::Closed: return false;
    case LineError::Kind::Truncated: return true;  // the last line, without its line feed
    // No cause is attached: the limit is the caller's own, not a socket failure.
    case LineError::Kind::TooLong: return fail(Kind::TooLong);
    case LineError::Kind::TimedOut:
    case LineError::Kind::TooSlow:
    case LineError::Kind::Io: break;
  }
  return fail(Kind::Read, std::move(got.error().io));
}

std::expected<void, RpcClientError> RpcClient::call_into(std::string_view address, std::string_view request,
                                                         std::string& reply) const {
  // Cleared before connecting, so a failed connect or write cannot leave an earlier reply behind.
  reply.clear();
  auto conn = connect(address);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto w = write_all(conn->fd.get(), request); !w) return fail(Kind::Write, std::move(w.error()));
  auto got = conn->read_line_into(reply, options_.reply_limit);
  // Only errors are passed on. The false of a closed stream is dropped, so that case succeeds with
  // an empty reply, and a last line without its line feed succeeds too.
  if (!got) return std::unexpected(std::move(got.error()));
  return {};
}

}  // namespace quintaros::net
