// What the dial rules read in a failed dial's or session's error. A handshake's refusal
// and a peer's own error reach the node as text only, so the rules for an incompatible
// or self-connecting peer go by what that text contains; this is the one place that
// reads it.
#pragma once

#include <string_view>

namespace quintaros::node {

struct DialFailure {
  bool self_dial = false;         // "self-dial": the dial reached this node itself
  bool genesis_mismatch = false;  // "genesis mismatch"
  bool network_mismatch = false;  // "network mismatch"
  bool names_chain = false;       // names "genesis" or "network" at all

  // The outbound worker ends on these and keeps trying after anything else.
  bool abandons() const { return self_dial || genesis_mismatch || network_mismatch; }
};

DialFailure read_dial_failure(std::string_view text);

}  // namespace quintaros::node
