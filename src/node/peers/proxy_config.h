// The outbound proxy setting as the node reads it: absent or blank means the local Tor
// default "127.0.0.1:9050"; exactly "off", "none" or "clearnet" mean direct connections;
// anything else is a proxy address in host:port form, optionally after a SOCKS scheme.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_error.h"

namespace quintaros::node {

inline constexpr std::string_view kDefaultProxy = "127.0.0.1:9050";

// A SOCKS5 proxy address; outbound dials and relay fallbacks go through it.
struct ProxyAddr {
  std::string host;  // without brackets
  uint16_t port = 0;
  bool operator==(const ProxyAddr&) const = default;
};

// nullopt: direct connections. Error: "proxy must be host:port (Tor default is
// 127.0.0.1:9050)".
std::expected<std::optional<ProxyAddr>, NodeError> parse_proxy_cfg(const std::optional<std::string>& setting);

// "host:port", "[v6]:port", with an optional "socks5://", "socks5h://" or "socks://".
std::expected<ProxyAddr, NodeError> parse_proxy_addr(std::string_view text);

}  // namespace quintaros::node
