/*
 * Reaches a target through a SOCKS5 proxy and holds the text checks that this needs.
 * SocksProxy::parse screens the configured proxy with looks_like_dial_target; connect then opens a
 * socket to it and sends a greeting, then a request built from the pieces split_host_port returns.
 * Both steps must finish in that order on the one descriptor. Replies are read to their exact
 * length, so after a successful connect the next byte in the stream comes from the target and not
 * from the proxy.
 */
#include "p2p/socks.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "net/socket.h"

namespace quintaros::p2p::socks {
namespace {

using net::NetError;

// The result is a view into the caller's text and lives only as long as that text. A text of
// nothing but blanks gives an empty view.
std::string_view trim(std::string_view s) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal u16 with an optional leading plus sign, leading zeros allowed.
std::optional<uint16_t> parse_u16(std::string_view s) {
  // One sign at most is dropped: "+80" gives 80, while "++80" fails at its second plus and a lone
  // "+" is caught by the empty test below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v at 65535 or less before the next multiplication, so the
    // largest value formed is 655359 and uint32_t cannot overflow. "65536" stops here, while
    // "00080" gives 80.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

bool valid_port(std::string_view s) {
  auto p = parse_u16(s);
  return p && *p != 0;
}

// A stream read may return fewer bytes than asked for, so this loops until n bytes have arrived.
// It takes nothing beyond them, which leaves later bytes for the next reader.
net::NetResult read_exact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, out, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(NetError::from_errno(errno));
    }
    // Zero means the peer closed its side. Without this exit n would never shrink and the loop
    // would spin.
    if (r == 0) return std::unexpected(NetError::eof("failed to fill whole buffer"));
    out += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

std::expected<std::pair<std::string, uint16_t>, NetError> split_host_port(std::string_view target) {
  std::string_view t = trim(target);
  std::string_view host, port;
  if (t.starts_with('[')) {
    size_t close = t.find("]:", 1);
    if (close == std::string_view::npos) return std::unexpected(NetError::invalid_input("bad IPv6 dial target"));
    // For "[::1]:80" close is 4, so the host is the 3 characters "::1" and the port text starts at
    // 6.
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    // An IPv6 address without brackets does not get through: "fe80::1:80" splits into "fe80" and
    // ":1:80", which parse_u16 refuses, and "::1:80" has its first colon at 0.
    size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return std::unexpected(NetError::invalid_input("dial target must be host:port"));
    }
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  auto p = parse_u16(port);
  if (!p) return std::unexpected(NetError::invalid_input("bad port"));
  if (*p == 0) return std::unexpected(NetError::invalid_input("port must be non-zero"));
  return std::pair{std::string(host), *p};
}

bool looks_like_dial_target(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.front() == ':') return false;
  if (t.front() == '[') {
    size_t close = t.find("]:", 1);
    // The test close > 1 refuses an empty host such as "[]:80".
    return close != std::string_view::npos && close > 1 && valid_port(t.substr(close + 2));
  }
  size_t colon = t.rfind(':');
  return colon != std::string_view::npos && colon != 0 && colon + 1 != t.size() && valid_port(t.substr(colon + 1));
}

net::NetResult consume_bind_addr(int fd, uint8_t atyp) {
  // The largest read is a 255-byte name plus a 2-byte port, 257 bytes; the length byte has been
  // used by then and may be overwritten.
  uint8_t buf[258];
  switch (atyp) {
    case 0x01: return read_exact(fd, buf, 6);
    case 0x04: return read_exact(fd, buf, 18);
    case 0x03: {
      if (auto r = read_exact(fd, buf, 1); !r) return r;
      // A length byte of 9 asks for 11 more bytes, the name and its port. The size is worked out
      // before the call overwrites buf[0].
      return read_exact(fd, buf, static_cast<size_t>(buf[0]) + 2);
    }
    default: return std::unexpected(NetError::invalid_data("unknown SOCKS5 address type"));
  }
}

std::expected<SocksProxy, NetError> SocksProxy::parse(std::string_view setting) {
  std::string_view s = trim(setting);
  for (std::string_view scheme : {"socks5h://", "socks5://", "socks://"}) {
    if (s.starts_with(scheme)) {
      // The second trim drops blanks between the scheme and the host.
      s = trim(s.substr(scheme.size()));
      break;
    }
  }
  if (!looks_like_dial_target(s)) {
    return std::unexpected(NetError::invalid_input("proxy must be host:port (Tor default is 127.0.0.1:9050)"));
  }
  return SocksProxy{std::string(s)};
}

std::expected<Dialed, NetError> SocksProxy::connect(std::string_view target, uint64_t timeout_ms,
                                                    SocketTracker* tracker) const {
  // timeout_ms is given to the connect and then again to the read and write settings, so it is not
  // one deadline for the whole call.
  auto conn = connect_direct(addr, timeout_ms, tracker);
  if (!conn) return conn;
  const int fd = conn->socket.get();
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  // Any failure from here on drops `conn`, which closes the socket.
  auto fail = [](NetError e) -> std::expected<Dialed, NetError> { return std::unexpected(std::move(e)); };
  if (auto r = net::set_read_timeout(fd, timeout); !r) return fail(r.error());
  if (auto r = net::set_write_timeout(fd, timeout); !r) return fail(r.error());

  // Version 5, one method offered, method 0 (no authentication).
  static constexpr uint8_t kGreeting[] = {0x05, 0x01, 0x00};
  if (auto r = net::write_all(fd, kGreeting); !r) return fail(r.error());
  uint8_t method[2];
  if (auto r = read_exact(fd, method, 2); !r) return fail(r.error());
  // A proxy that accepts none of the offered methods answers 0xFF, which ends here too.
  if (method[0] != 0x05 || method[1] != 0x00) {
    return fail(NetError::invalid_data("SOCKS5 proxy refused unauthenticated CONNECT"));
  }

  auto hp = split_host_port(target);
  if (!hp) return fail(hp.error());
  const auto& [host, port] = *hp;
  // Version 5, command 1 (CONNECT), reserved zero. The address type, address and port follow.
  std::vector<uint8_t> req = {0x05, 0x01, 0x00};
  // Literal addresses travel as raw bytes, 4 or 16 of them. Other hosts are sent as names, with no
  // lookup made here.
  if (auto v4 = net::IpAddr::parse_v4(host)) {
    req.push_back(0x01);
    req.insert(req.end(), v4->bytes.begin(), v4->bytes.begin() + 4);
  } else if (auto v6 = net::IpAddr::parse_v6(host)) {
    req.push_back(0x04);
    req.insert(req.end(), v6->bytes.begin(), v6->bytes.end());
  } else {
    // The length has to fit one byte; 256 would be cut to 0 by the cast below.
    if (host.size() >= 256) return fail(NetError::invalid_input("hostname too long for SOCKS5"));
    req.push_back(0x03);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // The port goes high byte first: 17891 is sent as 0x45, 0xE3.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto r = net::write_all(fd, req); !r) return fail(r.error());

  uint8_t reply[4];
  if (auto r = read_exact(fd, reply, 4); !r) return fail(r.error());
  if (reply[0] != 0x05) return fail(NetError::invalid_data("not a SOCKS5 reply"));
  if (reply[2] != 0x00) return fail(NetError::invalid_data("SOCKS5 reply has a nonzero reserved byte"));
  if (reply[1] != 0x00) return fail(NetError::other(fmt::format("SOCKS5 CONNECT failed (code {})", reply[1])));
  // The bound address has no use here but must be drained, or its bytes would look like the first
  // data from the target.
  if (auto r = consume_bind_addr(fd, reply[3]); !r) return fail(r.error());
  conn->via_proxy = true;
  return conn;
}

}  // namespace quintaros::p2p::socks
