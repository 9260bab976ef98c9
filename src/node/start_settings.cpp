/*
 * Turns configuration text into start-up numbers without reporting errors: both derivations go
 * through the one strict decimal parser and use a default when it yields nothing.
 */
#include "node/start_settings.h"

#include <algorithm>
#include <charconv>

#include "consensus/params.h"

namespace quintaros::node {

std::optional<uint64_t> parse_plus_decimal(std::string_view text) {
  // One sign at most is dropped, so "+8" gives 8 while "++8" and a lone "+" fail the test below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

unsigned mining_threads_from(const types::Environment& env, size_t processors) {
  uint64_t n = processors > 1 ? processors - 1 : 1;
  if (auto text = env.text("QR_MINING_THREADS")) {
    if (auto v = parse_plus_decimal(*text); v && *v != 0) n = *v;
  }
  // The cap is applied in 64 bits before narrowing, so 4294967297 becomes 64 and not 1.
  return static_cast<unsigned>(std::min<uint64_t>(n, kMaxMiningThreads));
}

uint16_t listen_port_from(std::string_view listen, types::NetworkId network) {
  // "[::]:17891" yields "17891".
  const auto colon = listen.rfind(':');
  const std::string_view text = colon == std::string_view::npos ? listen : listen.substr(colon + 1);
  if (auto v = parse_plus_decimal(text); v && *v <= 0xffff) return static_cast<uint16_t>(*v);
  return consensus::params_for(network).p2p_port;
}

}  // namespace quintaros::node
