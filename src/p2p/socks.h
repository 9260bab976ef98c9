// Dial targets and the SOCKS5 client (CONNECT without authentication, as a local Tor
// client offers it).
//
//   auto proxy = socks::SocksProxy::parse("socks5h://127.0.0.1:9050");
//   auto s = proxy->connect("abcdef.onion:17891", 8000, &tracker);   // name resolved by the proxy
//
// Targets are host:port texts; IPv6 hosts in brackets. Everything here is stateless and
// may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "p2p/dial.h"
#include "net/net_error.h"

namespace quintaros::p2p::socks {

// Splits at the first colon, or after a bracketed IPv6 host. InvalidInput "bad IPv6 dial
// target" (a bracket without "]:"), "dial target must be host:port" (no colon, or an
// empty host), "bad port" (not a decimal u16; a leading + allowed), "port must be non-zero".
std::expected<std::pair<std::string, uint16_t>, net::NetError> split_host_port(std::string_view target);

// Whether a text can be dialled at all: a bracketed host with "]:" and a port, or a text
// whose last colon is neither first nor last with a port 1-65535 after it. The host is not
// examined further ("x y:1" passes).
bool looks_like_dial_target(std::string_view text);

// Reads and drops the bound address of a SOCKS5 reply of address type `atyp`: 6 bytes
// (IPv4), 1 + n + 2 (name), 18 (IPv6). InvalidData "unknown SOCKS5 address type"; a short
// read is UnexpectedEof.
net::NetResult consume_bind_addr(int fd, uint8_t atyp);

struct SocksProxy {
  std::string addr;  // host:port, as configured and trimmed

  // The proxy setting (after the values that mean "direct" were ruled out): blanks trimmed,
  // an optional "socks5h://", "socks5://" or "socks://" prefix removed.
  // InvalidInput "proxy must be host:port (Tor default is 127.0.0.1:9050)".
  static std::expected<SocksProxy, net::NetError> parse(std::string_view setting);

  // Connects to the proxy (connect_direct, registered with `tracker` before connecting)
  // and asks it for `target`; the SOCKS exchange runs on the registered socket, so a stop
  // cuts it too. Failures: connect_direct's, InvalidData "SOCKS5 proxy refused
  // unauthenticated CONNECT", InvalidInput "hostname too long for SOCKS5" (256 bytes or
  // more) or split_host_port's, InvalidData "not a SOCKS5 reply", "SOCKS5 reply has a
  // nonzero reserved byte", Other "SOCKS5 CONNECT failed (code N)", consume_bind_addr's.
  // The socket is closed on every failure.
  std::expected<Dialed, net::NetError> connect(std::string_view target, uint64_t timeout_ms,
                                               SocketTracker* tracker = nullptr) const;
};

}  // namespace quintaros::p2p::socks
