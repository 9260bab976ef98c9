// The text tests on peer addresses, the lockdown switch and the peer-text helpers, as
// tables on literals. Nothing here sends traffic.
#include "p2p/addr_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/dial.h"
#include "p2p/peer_text.h"
#include "p2p/socks.h"

namespace quintaros::p2p {
namespace {

using net::NetError;

// Feeds literal text to the lockdown switch, the host:port readers, the address predicates and the
// peer-text cleaners, and compares each result with the value written beside it. Every test builds
// its own table and shares no state with the others, so rows can be added or reordered freely. A
// trace in each loop names the failing row. An ASSERT guards a result before it is opened and ends
// that test, while an EXPECT lets the later rows run.
TEST(PrivacyLockdown, ReadsTheVariable) {
  struct Case {
    // nullopt leaves the variable absent, while an empty string sets it to nothing. Both must read
    // as off, so the loop has to keep the two apart.
    std::optional<std::string> value;
    bool on;
  };
  // The switch leans towards on. Here only an unset or empty variable and the words 0, false and
  // off, in mixed case and with blanks around them, turn it off. Other text enables it, even "no"
  // or a stray byte, and three blanks do not count as empty.
  const Case cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},  {"  FALSE \t", false}, {"Off", false}, {"false", false},
      {"1", true},           {"yes", true}, {"   ", true}, {"no", true},          {"\xff", true}, {"0 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    types::MapEnvironment env;
    if (c.value) env.set(std::string(kPrivacyLockdownVariable), *c.value);
    EXPECT_EQ(privacy_lockdown_enabled(env), c.on);
  }
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string text, host;
    uint16_t port;
    // Empty marks a row that must parse. Otherwise this is the expected message, and the row's
    // host and port are not looked at.
    std::string error;
  };
  // The port may carry a plus sign and leading zeros, so "+80" and "0080" both give 80, but a
  // blank after the colon makes it bad. Blanks around the whole text are dropped, as are the
  // brackets of an IPv6 host.
  const Case cases[] = {
      {"host:80", "host", 80, ""},
      {"  host:+80 ", "host", 80, ""},
      {"1.2.3.4:0080", "1.2.3.4", 80, ""},
      {"[::1]:17891", "::1", 17891, ""},
      {"[2a00::1]:65535", "2a00::1", 65535, ""},
      {"x.onion:9050", "x.onion", 9050, ""},
      {"host:0", "", 0, "port must be non-zero"},
      {"a:b:80", "", 0, "bad port"},
      {"host:65536", "", 0, "bad port"},
      {"host:", "", 0, "bad port"},
      {"host:+", "", 0, "bad port"},
      {"host:-1", "", 0, "bad port"},
      {"host: 80", "", 0, "bad port"},
      {"[::1]80", "", 0, "bad IPv6 dial target"},
      {"[::1]", "", 0, "bad IPv6 dial target"},
      {"host", "", 0, "dial target must be host:port"},
      {":80", "", 0, "dial target must be host:port"},
      {"", "", 0, "dial target must be host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = socks::split_host_port(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), NetError::invalid_input(c.error));
    }
  }
}

TEST(LooksLikeDialTarget, Table) {
  // This check is looser than split_host_port about the host: "a:b:80" passes here and fails
  // there, so true does not promise that splitting succeeds. The port must still lie in 1 to
  // 65535, and brackets must hold something and be followed by a colon.
  const std::pair<std::string, bool> cases[] = {
      {"a:b:80", true},   {"[::1]:80", true},   {"x y:1", true},     {" host:+0080 ", true}, {"h:65535", true},
      {"", false},        {"   ", false},       {":80", false},      {"host:", false},       {"host:0", false},
      {"host:65536", false}, {"[]:80", false},  {"[::1]80", false},  {"host", false},        {"[::1]:0", false},
      {"host:8o", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(socks::looks_like_dial_target(text), want);
  }
}

TEST(SocksProxySetting, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:9050", "127.0.0.1:9050"},
      {"  socks5h://127.0.0.1:9050 ", "127.0.0.1:9050"},
      {"socks5:// tor.local:9150", "tor.local:9150"},
      {"socks://[::1]:9050", "[::1]:9050"},
      {"SOCKS5://127.0.0.1:9050", "SOCKS5://127.0.0.1:9050"},  // schemes are case-sensitive: kept, fails to resolve
      {"127.0.0.1", ""},
      {"socks5h://127.0.0.1", ""},
      {"socks5h://:9050", ""},
      {"", ""},
  };
  for (const auto& [setting, addr] : cases) {
    SCOPED_TRACE(setting);
    auto p = socks::SocksProxy::parse(setting);
    if (!addr.empty()) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->addr, addr);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error(), NetError::invalid_input("proxy must be host:port (Tor default is 127.0.0.1:9050)"));
    }
  }
}

TEST(GloballyReachable, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3.4", true},          {"8.8.8.8", true},          {"0.0.0.0", false},         {"0.0.0.1", true},
      {"10.255.0.1", false},      {"11.0.0.1", true},         {"127.0.0.1", false},       {"169.254.9.9", false},
      {"172.16.0.1", false},      {"172.31.255.255", false},  {"172.32.0.1", true},       {"192.168.1.1", false},
      {"100.64.0.1", false},      {"100.127.255.255", false}, {"100.128.0.1", true},      {"192.0.2.5", false},
      {"198.51.100.5", false},    {"203.0.113.5", false},     {"224.0.0.1", false},       {"239.255.255.255", false},
      {"240.0.0.1", true},        {"255.255.255.255", false}, {"::", false},              {"::1", false},
      {"::2", true},              {"fc00::1", false},         {"fdff::1", false},         {"fe80::1", false},
      {"fec0::1", false},         {"feff::1", false},         {"fe7f::1", true},          {"ff02::1", false},
      {"2001:db8::1", false},     {"2001:db9::1", true},      {"2a00::1", true},          {"::ffff:192.168.0.1", false},
      {"::ffff:1.2.3.4", true},   {"::ffff:127.0.0.1", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto ip = net::IpAddr::parse(text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip_is_globally_reachable(*ip), want);
  }
}

TEST(DirectoryAddr, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3.4:17891", true},
      {" 1.2.3.4:17891 ", true},
      {"1.2.3.4:+80", true},
      {"[2a00::1]:80", true},
      {"seed-1.example.org:17891", true},
      {"a.b:1", true},
      {"10.1.2.3:17891", false},
      {"10.1.2.3:+80", false},
      {"[fe80::1]:17891", false},
      {"[::ffff:192.168.0.1]:80", false},
      {"[::1]:80", false},
      {"[nonsense]:80", false},
      {"abcdefghijklmnop.onion:17891", false},
      {"1.2.3.4.onion.example:80", false},
      {"localhost:17891", false},
      {"under_score.example:80", false},
      {"sp ace.example:80", false},
      {"1.2.3.4:0", false},
      {"1.2.3.4", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_directory_addr(text), want);
  }
}

TEST(DialableAddr, Table) {
  struct Case {
    std::string remote;
    uint16_t listen;
    std::optional<std::string> want;
  };
  // The answer joins the IP from `remote` with the `listen` port, and the source port 4000 is
  // dropped. The IP comes back in its short form, so 2a00:0:0:0::5 becomes 2a00::5. A zero listen
  // port, a host name, and an unspecified or multicast address give nullopt.
  const Case cases[] = {
      {"1.2.3.4:4000", 17891, "1.2.3.4:17891"},
      {"1.2.3.4:4000", 0, std::nullopt},
      {"[2a00::5]:4000", 17891, "[2a00::5]:17891"},
      {"[2a00:0:0:0::5]:4000", 80, "[2a00::5]:80"},
      {"10.0.0.1:4000", 17891, "10.0.0.1:17891"},  // no reachability test here
      {"0.0.0.0:4000", 17891, std::nullopt},
      {"224.1.1.1:4000", 17891, std::nullopt},
      {"239.0.0.1:4000", 17891, std::nullopt},
      {"[::]:4000", 17891, std::nullopt},
      {"[ff02::1]:4000", 17891, std::nullopt},
      {"host:4000", 17891, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(dialable_addr(c.remote, c.listen), c.want);
  }
}

TEST(PeerText, CleanedAndCut) {
  const std::string e_acute = "\xc3\xa9";      // 2 bytes
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string name, in;
    size_t max;
    std::string out;
  };
  // The limit counts bytes of the cleaned output and never splits a character. 63 + 2 bytes would
  // make 65, so the accented letter goes; 62 + 2 is exactly 64, so it stays. A newline is one byte
  // on input but three once replaced, and 62 + 3 is over. Literals such as "a\x7f" "b" are split
  // because a hex escape would otherwise swallow the b as another digit.
  const std::vector<Case> cases = {
      {"plain text stays", "quintarosd/2.0.1", 64, "quintarosd/2.0.1"},
      {"newline and escape replaced", "a\nb\x1b[31m", 64, "a" + replacement + "b" + replacement + "[31m"},
      {"DEL and C1 controls replaced", "a\x7f" "b\xc2\x85", 64, "a" + replacement + "b" + replacement},
      {"non-breaking space kept", "a\xc2\xa0" "b", 64, "a\xc2\xa0" "b"},
      {"malformed UTF-8 replaced", "a\xff" "b", 64, "a" + replacement + "b"},
      {"cut at the limit", std::string(100, 'x'), 64, std::string(64, 'x')},
      {"never inside a character", std::string(63, 'x') + e_acute, 64, std::string(63, 'x')},
      {"a character that ends at the limit stays", std::string(62, 'x') + e_acute + "y", 64,
       std::string(62, 'x') + e_acute},
      {"a replacement counts its three bytes", std::string(62, 'x') + "\n", 64, std::string(62, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_peer_text(c.in, c.max), c.out);
  }
  // One-byte letters let the cut land exactly on the limit, so the size can be compared for
  // equality. The input must stay at least as long as the limit for this to hold, here and in the
  // next line.
  EXPECT_EQ(clean_agent(std::string(1 << 20, 'a')).size(), kMaxAgentBytes);
  EXPECT_EQ(clean_error_text(std::string(1000, 'a')).size(), kMaxPeerErrorBytes);
}

}  // namespace
}  // namespace quintaros::p2p
