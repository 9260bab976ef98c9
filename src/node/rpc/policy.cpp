/*
 * Settles from the listen address and two environment variables whether the RPC server may start
 * and which token it demands, and later checks a client's token against that one. The token's
 * length is tested before the address, so a short token refuses a loopback bind too. Only then
 * does the address decide whether the variable for public access and a token are required.
 */
#include "node/rpc/policy.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

#include "types/utf8.h"

namespace quintaros::node::rpc {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts as
// one character.
size_t scalar_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The number must use up the whole text and fit 16 bits: "80" passes, while "80x", "65536" and an
// empty port fail.
bool port_ok(std::string_view text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

bool is_loopback_listen(std::string_view addr) {
  // The last colon splits off the port, as an IPv6 host has colons of its own: "[::1]:80" gives
  // "[::1]" and "80".
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || !port_ok(addr.substr(colon + 1))) return false;
  std::string_view host = addr.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) {
    const std::string h(host.substr(1, host.size() - 2));
    in6_addr a6{};
    if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  const std::string h(host);
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

std::expected<std::optional<std::string>, std::string> bind_policy(std::string_view rpc_listen,
                                                                   const types::Environment& env) {
  const bool allow_public = env.text("QR_ALLOW_PUBLIC_RPC").has_value();
  // Absent, not text and empty all mean no token.
  const std::string token = env.text("QR_RPC_TOKEN").value_or(std::string());
  const bool has_token = !token.empty();
  if (has_token && scalar_count(token) < kMinTokenChars)
    return std::unexpected(fmt::format("QR_RPC_TOKEN must be at least {} characters", kMinTokenChars));
  const auto demanded = has_token ? std::optional<std::string>(token) : std::nullopt;
  if (is_loopback_listen(rpc_listen)) return demanded;
  if (!allow_public) {
    return std::unexpected(fmt::format(
        "refusing to bind RPC to non-loopback address {}. Use 127.0.0.1, or set QR_ALLOW_PUBLIC_RPC=1 together with "
        "QR_RPC_TOKEN (32+ characters); every request must then carry \"auth\": \"<token>\"",
        rpc_listen));
  }
  if (!has_token) {
    return std::unexpected(fmt::format(
        "QR_ALLOW_PUBLIC_RPC needs QR_RPC_TOKEN (32+ characters) since 2.0.1; refusing to bind an unauthenticated RPC "
        "to {}",
        rpc_listen));
  }
  return demanded;
}

bool token_matches(const std::optional<std::string>& given, std::string_view token) {
  if (!given || given->size() != token.size()) return false;
  // Differences gather over the full length instead of ending the loop at the first one, and the
  // volatile reads keep the compiler from shortening it.
  unsigned char diff = 0;
  const volatile unsigned char* a = reinterpret_cast<const unsigned char*>(given->data());
  const volatile unsigned char* b = reinterpret_cast<const unsigned char*>(token.data());
  for (size_t i = 0; i < token.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace quintaros::node::rpc
