#include "storage/data_dir.h"

#include <gtest/gtest.h>

namespace quintaros::storage {
namespace {

using types::NetworkId;

TEST(DefaultDataDir, HomeThenAccountThenCurrentDirectory) {
  struct Case {
    std::string name;
    NetworkId network;
    std::optional<std::string_view> home_env;
    std::optional<std::string_view> account_home;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"HOME wins", NetworkId::Devnet, "/Users/ann", "/home/other",
       "/Users/ann/Library/Application Support/quintaros/devnet/q8"},
      {"HOME empty: account", NetworkId::Testnet, "", "/home/bob",
       "/home/bob/Library/Application Support/quintaros/testnet/q8"},
      {"HOME unset: account", NetworkId::Mainnet, std::nullopt, "/home/bob",
       "/home/bob/Library/Application Support/quintaros/mainnet/q8"},
      {"no home at all", NetworkId::Mainnet, std::nullopt, std::nullopt, "./quintaros/mainnet/q8"},
      {"empty account home", NetworkId::Devnet, "", "", "./quintaros/devnet/q8"},
      {"relative HOME kept relative", NetworkId::Devnet, "rel", std::nullopt,
       "rel/Library/Application Support/quintaros/devnet/q8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_data_dir_from(c.network, c.home_env, c.account_home).string(), c.expected);
  }
}

}  // namespace
}  // namespace quintaros::storage
