/*
 * Opens outbound peer connections and decides whether each goes through the proxy or directly.
 * connect_peer_via picks the route, and connect_direct resolves the target and tries its addresses
 * in order. The socket and its registration move to the caller together in Dialed, so a stop can
 * still cut the stream after the dial returns. Apart from the process-wide warning flag, nothing
 * is kept between calls.
 */
#include "p2p/dial.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "p2p/socks.h"
#include "types/log.h"

namespace quintaros::p2p {
namespace {

using net::NetError;

std::string_view trim(std::string_view s) {
  // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Resolves "host:port" as the system's socket-address lookup does: an IP socket address
// literal, else the host before the last colon with a decimal port.
std::expected<std::vector<net::SocketAddr>, NetError> resolve_target(std::string_view target) {
  if (auto a = net::SocketAddr::parse(target)) return std::vector<net::SocketAddr>{*a};
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(NetError::invalid_input("invalid socket address"));
  std::string_view port_text = target.substr(colon + 1);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // too: 80x would otherwise pass as 80. A value such as 70000 is out of range for 16 bits and
  // fails through ec.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size()) {
    return std::unexpected(NetError::invalid_input("invalid port value"));
  }
  return net::resolve(std::string(target.substr(0, colon)), port);
}

}  // namespace

bool privacy_lockdown_enabled(const types::Environment& env) {
  auto raw = env.get(kPrivacyLockdownVariable);
  // Emptiness is tested before trimming. A lone blank passes this test, trims to nothing, matches
  // none of the off words and so keeps the lockdown on, as does a misspelt word.
  if (!raw || raw->empty()) return false;
  std::string v(trim(*raw));
  std::transform(v.begin(), v.end(), v.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return !(v == "0" || v == "false" || v == "off");
}

bool FallbackWarning::note(std::string_view proxy, std::string_view target) {
  // The exchange reads and sets the flag in one step, so when two threads fall back at once only
  // one of them logs.
  if (warned_.exchange(true)) return false;
  types::log_event(types::LogLevel::Warn, "quintaros_p2p::dial", fmt::format("proxy {} failed; dialling {} directly", proxy, target));
  return true;
}

FallbackWarning& process_fallback_warning() {
  static FallbackWarning w;
  return w;
}

std::expected<Dialed, NetError> connect_direct(std::string_view target, uint64_t timeout_ms, SocketTracker* tracker) {
  auto addrs = resolve_target(target);
  if (!addrs) return std::unexpected(std::move(addrs.error()));
  if (addrs->empty()) {
    return std::unexpected(NetError::of(NetError::Kind::NotFound, fmt::format("{} did not accept a connection", target)));
  }
  // The time-out applies to each address separately: at 8000 ms, three silent addresses can take
  // about 24 seconds.
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  // The list is not empty here and every pass that does not return stores its error, so this holds
  // a real failure when the loop ends.
  NetError last;
  for (const auto& addr : *addrs) {
    auto fd = net::tcp_socket(addr.family());
    if (!fd) {
      last = fd.error();
      continue;
    }
    // Declared after fd, so it is destroyed first: a failed attempt ends its registration before
    // the descriptor closes and its number can be reused.
    SocketTracker::Guard guard;
    if (tracker != nullptr) {
      auto g = tracker->track_socket(fd->get());
      if (!g) return std::unexpected(std::move(g.error()));  // stopping: no further attempt
      guard = std::move(*g);
    }
    if (auto c = net::connect_with_timeout(fd->get(), addr, timeout); !c) {
      last = c.error();
      continue;
    }
    // All three options are set before the first result is looked at. A failure here ends the dial
    // instead of moving to the next address.
    for (auto step : {net::set_read_timeout(fd->get(), timeout), net::set_write_timeout(fd->get(), timeout),
                      net::set_nodelay(fd->get(), true)}) {
      if (!step) return std::unexpected(step.error());
    }
    return Dialed{std::move(*fd), false, std::move(guard)};
  }
  return std::unexpected(std::move(last));
}

std::expected<Dialed, NetError> connect_peer_via(std::string_view target, uint64_t timeout_ms,
                                                 const socks::SocksProxy* proxy, const DialContext& ctx) {
  // This branch returns on every path, so under lockdown a proxy failure goes back to the caller
  // and never reaches the direct dial below.
  if (privacy_lockdown_enabled(ctx.env)) {
    if (proxy == nullptr) {
      return std::unexpected(
          NetError::of(NetError::Kind::PermissionDenied, "outbound P2P requires SOCKS5; no proxy configured"));
    }
    return proxy->connect(target, timeout_ms, ctx.tracker);
  }
  const bool onion = target.find(".onion") != std::string_view::npos;
  if (proxy != nullptr) {
    auto via = proxy->connect(target, timeout_ms, ctx.tracker);
    // An onion target returns here even on failure, which keeps its name away from the system
    // resolver.
    if (via || onion) return via;
    if (ctx.fallback != nullptr) ctx.fallback->note(proxy->addr, target);
  } else if (onion) {
    return std::unexpected(NetError::of(NetError::Kind::AddrNotAvailable, "onion destinations require SOCKS5"));
  }
  return connect_direct(target, timeout_ms, ctx.tracker);
}

}  // namespace quintaros::p2p
