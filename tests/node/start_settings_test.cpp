/*
 * Feeds tables of raw setting texts to the parsers for mining threads, listen port and proxy.
 * Unusable thread counts and ports fall back to a default, while an unusable proxy is an error.
 */
#include "node/start_settings.h"

#include <gtest/gtest.h>

#include "node/peers/proxy_config.h"

namespace quintaros::node {
namespace {

TEST(StartSettings, MiningThreads) {
  struct Case {
    std::optional<std::string> value;
    size_t processors;
    unsigned threads;
  };
  // The fallback is one thread fewer than the processors, but at least 1: 8 gives 7 and 1 gives 1.
  // A readable number is capped at 64 but not by the processors, so +8 on 2 gives 8. Zero, spaces,
  // a minus sign and overflow all lead to the fallback.
  const Case cases[] = {
      {std::nullopt, 8, 7}, {"0", 8, 7},   {"abc", 8, 7},   {" 4", 8, 7},  {"-1", 8, 7},   {"+8", 2, 8},
      {"1000", 8, 64},      {"3", 8, 3},   {std::nullopt, 1, 1}, {"99999999999999999999", 8, 7}, {"4 ", 8, 7},
      {"\xff", 8, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    types::MapEnvironment env;
    if (c.value) env.set("QR_MINING_THREADS", *c.value);
    EXPECT_EQ(mining_threads_from(env, c.processors), c.threads);
  }
}

TEST(StartSettings, ListenPort) {
  struct Case {
    const char* listen;
    uint16_t port;
  };
  // The port follows the last colon, as the IPv6 form needs, or is the whole text when there is
  // none. Port 0 is kept, while 70000 exceeds 65535 and gives the network's default.
  const Case cases[] = {{"0.0.0.0:18000", 18000}, {"[::]:18000", 18000}, {"0.0.0.0", 17893}, {"0.0.0.0:x", 17893},
                        {":0", 0},                {"18000", 18000},      {"h:+5", 5},       {"h:70000", 17893}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(listen_port_from(c.listen, types::NetworkId::Devnet), c.port);
  }
  EXPECT_EQ(listen_port_from("0.0.0.0", types::NetworkId::Mainnet), 17891);
}

TEST(StartSettings, ProxySetting) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<ProxyAddr> proxy;
    // Tells a refused setting from one that turns the proxy off, since both have no address.
    bool refused;
  };
  // Blank counts as absent and gives the default proxy. The words for off are trimmed but
  // case-sensitive, so OFF is read as an address and refused.
  const Case cases[] = {
      {std::nullopt, ProxyAddr{"127.0.0.1", 9050}, false},
      {"", ProxyAddr{"127.0.0.1", 9050}, false},
      {"   ", ProxyAddr{"127.0.0.1", 9050}, false},
      {" off ", std::nullopt, false},
      {"none", std::nullopt, false},
      {"clearnet", std::nullopt, false},
      {"OFF", std::nullopt, true},
      {"socks5h://10.0.0.1:9150", ProxyAddr{"10.0.0.1", 9150}, false},
      {"[::1]:9050", ProxyAddr{"::1", 9050}, false},
      {"tor.local:9050", ProxyAddr{"tor.local", 9050}, false},
      {"10.0.0.1", std::nullopt, true},
      {"10.0.0.1:x", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(absent)"));
    auto r = parse_proxy_cfg(c.setting);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "proxy must be host:port (Tor default is 127.0.0.1:9050)");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.proxy);
    }
  }
}

}  // namespace
}  // namespace quintaros::node
