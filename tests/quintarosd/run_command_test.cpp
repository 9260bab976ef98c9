/*
 * Feeds run_config a table of networks, arguments and environment settings and compares the
 * resulting config with the expected fields. With neither arguments nor settings, each network
 * gets its own pair of ports, with listen on all interfaces and rpc_listen on loopback.
 */
#include "quintarosd/run_command.h"

#include <gtest/gtest.h>

namespace quintaros::quintarosd_app {
namespace {

TEST(RunConfig, DefaultsAndPrecedence) {
  struct Case {
    const char* name;
    types::NetworkId network;
    quintarosd_app::Run args;
    types::MapEnvironment env;
    std::string listen, rpc;
    // std::nullopt stands for a value nobody gave, an empty string for one given as empty. The
    // empty peers url case needs the difference: QUINTAROS_PEERS_URL set to "" must arrive as "",
    // not as absent.
    std::optional<std::string> proxy, peers_url;
  };
  quintarosd_app::Run with_proxy;
  with_proxy.proxy = "10.0.0.1:9150";
  quintarosd_app::Run addresses;
  addresses.listen = "127.0.0.1:1";
  addresses.rpc_listen = "127.0.0.1:2";
  const Case cases[] = {
      {"devnet", types::NetworkId::Devnet, {}, {}, "0.0.0.0:17893", "127.0.0.1:17883", std::nullopt, std::nullopt},
      {"testnet", types::NetworkId::Testnet, {}, {}, "0.0.0.0:17892", "127.0.0.1:17882", std::nullopt, std::nullopt},
      {"mainnet", types::NetworkId::Mainnet, {}, {}, "0.0.0.0:17891", "127.0.0.1:17881", std::nullopt, std::nullopt},
      {"proxy from the environment, empty peers url", types::NetworkId::Devnet, {},
       types::MapEnvironment().set("QUINTAROS_PROXY", "off").set("QUINTAROS_PEERS_URL", ""), "0.0.0.0:17893",
       "127.0.0.1:17883", "off", ""},
      {"--proxy wins", types::NetworkId::Devnet, with_proxy, types::MapEnvironment().set("QUINTAROS_PROXY", "off"),
       "0.0.0.0:17893", "127.0.0.1:17883", "10.0.0.1:9150", std::nullopt},
      {"given addresses", types::NetworkId::Devnet, addresses, {}, "127.0.0.1:1", "127.0.0.1:2", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cfg = run_config("/d", c.network, c.args, c.env);
    EXPECT_EQ(cfg.listen, c.listen);
    EXPECT_EQ(cfg.rpc_listen, c.rpc);
    EXPECT_EQ(cfg.proxy, c.proxy);
    EXPECT_EQ(cfg.peers_url, c.peers_url);
    EXPECT_EQ(cfg.network, c.network);
    // No case sets a miner address, so none may appear.
    EXPECT_FALSE(cfg.miner_address);
  }
}

}  // namespace
}  // namespace quintaros::quintarosd_app
