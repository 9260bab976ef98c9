/*
 * Turns an error text into flags by case-sensitive substring search; several can be set at once,
 * as "genesis mismatch" also sets names_chain.
 */
#include "node/peers/dial_failure.h"

namespace quintaros::node {

DialFailure read_dial_failure(std::string_view text) {
  const auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  return DialFailure{.self_dial = has("self-dial"),
                     .genesis_mismatch = has("genesis mismatch"),
                     .network_mismatch = has("network mismatch"),
                     .names_chain = has("genesis") || has("network")};
}

}  // namespace quintaros::node
