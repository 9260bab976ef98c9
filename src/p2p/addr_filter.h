// Tests on peer address texts: which may be published to peers or taken from the peer
// directory, which IPs are reachable on the public Internet, and which address an
// inbound peer can be dialled back on. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/socket.h"

namespace quintaros::p2p {

// False for the unspecified, private, loopback, link-local, shared (100.64/10),
// documentation, multicast and broadcast ranges (IPv6: ::, ::1, fc00::/7, fe80::/9,
// ff00::/8, 2001:db8::/32); an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool ip_is_globally_reachable(const net::IpAddr& ip);

// A dial target without ".onion" whose IP is globally reachable, or whose host is a name
// with at least one dot made only of ASCII letters, digits, dots and hyphens.
bool is_directory_addr(std::string_view text);

// The inbound peer's IP with the port it advertised ("1.2.3.4:17891", "[2a00::5]:17891");
// none for listen port 0, an unparsable remote, an unspecified or multicast IP.
std::optional<std::string> dialable_addr(std::string_view remote, uint16_t listen_port);

}  // namespace quintaros::p2p
