/*
 * Decides from address text and raw IP bytes whether a peer address is fit to share or to dial
 * back. The directory test narrows a text down to an IP or a host name, and sends IPs through the
 * range tests. The dial-back test is looser: it works on the remote address of a connection and
 * refuses only unspecified and multicast IPs, so private and loopback peers still pass.
 */
#include "p2p/addr_filter.h"

#include <array>

#include "p2p/socks.h"

namespace quintaros::p2p {
namespace {

struct V4Range {
  std::array<uint8_t, 4> base;
  int prefix;
};

bool in_v4(const net::IpAddr& ip, const V4Range& r) {
  uint32_t a = 0, b = 0;
  for (int i = 0; i < 4; ++i) {
    a = (a << 8) | ip.bytes[i];
    b = (b << 8) | r.base[i];
  }
  uint32_t mask = r.prefix == 0 ? 0 : ~uint32_t{0} << (32 - r.prefix);
  return (a & mask) == (b & mask);
}

bool v4_reachable(const net::IpAddr& ip) {
  static constexpr V4Range kRefused[] = {
      {{0, 0, 0, 0}, 32},     {{10, 0, 0, 0}, 8},       {{127, 0, 0, 0}, 8},    {{169, 254, 0, 0}, 16},
      {{172, 16, 0, 0}, 12},  {{192, 168, 0, 0}, 16},   {{100, 64, 0, 0}, 10},  {{192, 0, 2, 0}, 24},
      {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},  {{224, 0, 0, 0}, 4},    {{255, 255, 255, 255}, 32},
  };
  for (const auto& r : kRefused) {
    if (in_v4(ip, r)) return false;
  }
  return true;
}

// The mapped form is ten zero bytes, two 0xff bytes, then the four IPv4 bytes.
bool is_mapped_v4(const net::IpAddr& ip) {
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

net::IpAddr mapped_v4(const net::IpAddr& ip) {
  return net::IpAddr::v4_of(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_dns_name(std::string_view host) {
  if (host.find('.') == std::string_view::npos) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ip_is_globally_reachable(const net::IpAddr& ip) {
  if (!ip.v6) return v4_reachable(ip);
  if (is_mapped_v4(ip)) return v4_reachable(mapped_v4(ip));
  const auto& b = ip.bytes;
  bool zero_prefix = true;
  for (int i = 0; i < 15; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (zero_prefix && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;                      // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0x80) == 0x80) return false;      // fe80::/9
  if (b[0] == 0xff) return false;                               // ff00::/8
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
  return true;
}

bool is_directory_addr(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || !socks::looks_like_dial_target(t) || t.find(".onion") != std::string_view::npos) return false;
  if (auto sa = net::SocketAddr::parse(t)) return ip_is_globally_reachable(sa->ip()) && sa->port() != 0;
  if (t.front() == '[') {
    size_t close = t.find("]:");
    // The length close - 1 leaves out both brackets: in "[2a00::5]:17891" close is 8, and seven
    // characters from index 1 give "2a00::5".
    auto ip = net::IpAddr::parse_v6(t.substr(1, close - 1));
    return ip && ip_is_globally_reachable(*ip);
  }
  std::string_view host = t.substr(0, t.rfind(':'));
  if (auto v4 = net::IpAddr::parse_v4(host)) return ip_is_globally_reachable(*v4);
  return is_dns_name(host);
}

std::optional<std::string> dialable_addr(std::string_view remote, uint16_t listen_port) {
  if (listen_port == 0) return std::nullopt;
  auto sa = net::SocketAddr::parse(remote);
  if (!sa) return std::nullopt;
  const net::IpAddr& ip = sa->ip();
  if (!ip.v6) {
    bool unspecified = ip.bytes[0] == 0 && ip.bytes[1] == 0 && ip.bytes[2] == 0 && ip.bytes[3] == 0;
    // The mask keeps the top four bits, so first bytes 224 to 239 are refused.
    if (unspecified || (ip.bytes[0] & 0xf0) == 0xe0) return std::nullopt;
  } else {
    bool unspecified = true;
    for (uint8_t x : ip.bytes) unspecified = unspecified && x == 0;
    if (unspecified || ip.bytes[0] == 0xff) return std::nullopt;
  }
  // The port in `remote` is the one the peer connected from, so the advertised one replaces it.
  return net::SocketAddr(ip, listen_port).to_string();
}

}  // namespace quintaros::p2p
