/*
 * Turns the proxy setting into a host and port, or into no proxy at all. parse_proxy_cfg trims the
 * text and settles the default and the direct-connection words, then hands the rest to
 * parse_proxy_addr, which does not trim.
 */
#include "node/peers/proxy_config.h"

#include <charconv>

namespace quintaros::node {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<ProxyAddr, NodeError> parse_proxy_addr(std::string_view text) {
  const auto refuse = [] { return std::unexpected(NodeError::config(std::string(msg::kProxyFormat))); };
  for (std::string_view scheme : {"socks5h://", "socks5://", "socks://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  // The last colon starts the port, so "[::1]:9050" splits into "[::1]" and "9050".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return refuse();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 host without brackets is refused, since its last group could be taken for the port.
    return refuse();
  }
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars reports values above 65535 as out of range and stops at the first non-digit, so the
  // end check refuses "9050x".
  if (host.empty() || port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0)
    return refuse();
  return ProxyAddr{std::string(host), port};
}

std::expected<std::optional<ProxyAddr>, NodeError> parse_proxy_cfg(const std::optional<std::string>& setting) {
  std::string_view text = kDefaultProxy;
  if (setting) {
    const std::string_view trimmed = trim(*setting);
    // The match is case-sensitive: "OFF" goes on to the address parser and fails there for want of
    // a colon.
    if (trimmed == "off" || trimmed == "none" || trimmed == "clearnet") return std::optional<ProxyAddr>{};
    if (!trimmed.empty()) text = trimmed;
  }
  auto addr = parse_proxy_addr(text);
  if (!addr) return std::unexpected(addr.error());
  return std::optional<ProxyAddr>(std::move(*addr));
}

}  // namespace quintaros::node
