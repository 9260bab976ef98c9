#include "node/peers/dial_failure.h"

#include <gtest/gtest.h>

namespace quintaros::node {
namespace {

// The texts a dial meets: the handshake's own checks, a peer's refusal passed on, the
// self-connection check and plain socket failures.
TEST(DialFailure, AbandonsOnlyIncompatibleOrSelfConnectingPeers) {
  struct Case {
    const char* text;
    bool abandons;
    bool self_dial;
    bool genesis_mismatch;
    bool names_chain;
  };
  const Case cases[] = {
      {"genesis mismatch", true, false, true, true},
      {"network mismatch", true, false, false, true},
      {"peer error: genesis mismatch (ours 00ab)", true, false, true, true},
      {"self-dial", true, true, false, false},
      {"Connection refused (os error 111)", false, false, false, false},
      {"Network is unreachable (os error 101)", false, false, false, false},
      {"network unreachable", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DialFailure f = read_dial_failure(c.text);
    EXPECT_EQ(f.abandons(), c.abandons);
    EXPECT_EQ(f.self_dial, c.self_dial);
    EXPECT_EQ(f.genesis_mismatch, c.genesis_mismatch);
    EXPECT_EQ(f.names_chain, c.names_chain);
  }
}

}  // namespace
}  // namespace quintaros::node
