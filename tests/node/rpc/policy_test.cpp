/*
 * Checks which addresses the RPC may listen on and when a token is required. is_loopback_listen
 * judges the address text, and bind_policy combines that with two environment settings into either
 * the token to demand, if any, or the text of a refusal. token_matches then compares the token a
 * request carries with the expected one.
 */
#include "node/rpc/policy.h"

#include <gtest/gtest.h>

namespace quintaros::node::rpc {
namespace {

// Exactly the shortest length that is accepted.
const std::string kToken32(32, 't');

TEST(RpcBindPolicy, LoopbackFormsOnly) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:17883", true},   {"127.0.0.2:1", true},       {"127.255.255.254:9", true},
      {"[::1]:17883", true},       {"localhost:17883", false},  {"0.0.0.0:17881", false},
      {"[::ffff:127.0.0.1]:1", false}, {"128.0.0.1:1", false},  {"127.0.0.1", false},
      {"127.0.0.1:99999", false},  {"[::]:1", false},           {"::1:17883", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_loopback_listen(c.addr), c.loopback);
  }
}

TEST(RpcBindPolicy, TokensAndPublicAccess) {
  const std::string refuse_public =
      "refusing to bind RPC to non-loopback address 0.0.0.0:17881. Use 127.0.0.1, or set QR_ALLOW_PUBLIC_RPC=1 "
      "together with QR_RPC_TOKEN (32+ characters); every request must then carry \"auth\": \"<token>\"";
  const std::string refuse_no_token =
      "QR_ALLOW_PUBLIC_RPC needs QR_RPC_TOKEN (32+ characters) since 2.0.1; refusing to bind an unauthenticated RPC "
      "to 0.0.0.0:17881";
  std::string two_byte;
  for (int i = 0; i < 32; ++i) two_byte += "\xC3\xA9";  // 32 characters, 64 bytes
  // These 31 characters take 62 bytes and are still too short, which shows that the minimum counts
  // characters, not bytes.
  std::string short_two_byte;
  for (int i = 0; i < 31; ++i) short_two_byte += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string addr;
    types::MapEnvironment env;
    std::optional<std::string> token;  // when accepted
    std::string refusal;               // when refused
  };
  // A short token is refused even on loopback, where having none is fine. A public address needs
  // both settings: the permission alone gives one refusal, and its absence another. A token that
  // is not valid text counts as unset.
  const Case cases[] = {
      {"loopback, no token", "127.0.0.1:1", {}, std::nullopt, ""},
      {"loopback, empty token is none", "127.0.0.1:1", types::MapEnvironment().set("QR_RPC_TOKEN", ""), std::nullopt, ""},
      {"loopback, token", "127.0.0.1:1", types::MapEnvironment().set("QR_RPC_TOKEN", kToken32), kToken32, ""},
      {"31 chars refused on loopback", "127.0.0.1:1",
       types::MapEnvironment().set("QR_RPC_TOKEN", std::string(31, 't')), std::nullopt,
       "QR_RPC_TOKEN must be at least 32 characters"},
      {"32 two-byte chars", "127.0.0.1:1", types::MapEnvironment().set("QR_RPC_TOKEN", two_byte), two_byte, ""},
      {"31 two-byte chars", "127.0.0.1:1", types::MapEnvironment().set("QR_RPC_TOKEN", short_two_byte), std::nullopt,
       "QR_RPC_TOKEN must be at least 32 characters"},
      {"public without allow", "0.0.0.0:17881", {}, std::nullopt, refuse_public},
      {"public, allow, no token", "0.0.0.0:17881", types::MapEnvironment().set("QR_ALLOW_PUBLIC_RPC", ""),
       std::nullopt, refuse_no_token},
      {"public, allow, token", "0.0.0.0:17881",
       types::MapEnvironment().set("QR_ALLOW_PUBLIC_RPC", "1").set("QR_RPC_TOKEN", kToken32), kToken32, ""},
      {"host name is not loopback", "localhost:17883", {}, std::nullopt,
       "refusing to bind RPC to non-loopback address localhost:17883. Use 127.0.0.1, or set QR_ALLOW_PUBLIC_RPC=1 "
       "together with QR_RPC_TOKEN (32+ characters); every request must then carry \"auth\": \"<token>\""},
      {"token not text is none", "127.0.0.1:1", types::MapEnvironment().set("QR_RPC_TOKEN", "\xff"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bind_policy(c.addr, c.env);
    // An empty refusal marks a case that must be accepted, and the token is compared only then.
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, c.token);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.refusal);
    }
  }
}

TEST(RpcToken, MatchesOnlyTheSameBytes) {
  std::string changed = kToken32;
  // Changing the last byte, and further down the first, catches a comparison that leaves out
  // either end. The tokens one character shorter and longer catch one that accepts a common
  // prefix, and an absent token matches nothing.
  changed[31] = 'u';
  EXPECT_TRUE(token_matches(kToken32, kToken32));
  EXPECT_FALSE(token_matches(std::nullopt, kToken32));
  EXPECT_FALSE(token_matches(kToken32.substr(0, 31), kToken32));
  EXPECT_FALSE(token_matches(kToken32 + "t", kToken32));
  EXPECT_FALSE(token_matches(changed, kToken32));
  changed = kToken32;
  changed[0] = 'u';
  EXPECT_FALSE(token_matches(changed, kToken32));
}

}  // namespace
}  // namespace quintaros::node::rpc
