/*
 * Pins each network's genesis: the hash must equal a separately built tagged hash of the JSON
 * text, and a configuration with a changed identity, supply or allocation list must be refused.
 * The devnet JSON is also compared with a literal, so the hashed text itself is fixed and not just
 * its relation to the hash.
 */
#include "consensus/genesis.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/hash.h"
#include "types/bytes.h"

namespace quintaros::consensus {
namespace {

using types::NetworkId;

// The tagged-hash layout written out byte by byte, checked against plain BLAKE3, so the
// genesis identifier does not rest on hash_multi alone.
crypto::Digest one_part_tagged(std::string_view tag, std::string_view part) {
  types::Bytes m;
  auto put = [&](types::ByteSpan s) { m.insert(m.end(), s.begin(), s.end()); };
  // Each length goes in before its bytes, so text cannot shift between tag and part without
  // changing the message. For the 20-byte genesis tag, 8 + 20 + 8 + 8 = 44 bytes precede the JSON.
  put(types::le64(tag.size()));
  put(types::as_bytes(tag));
  put(types::le64(1));
  put(types::le64(part.size()));
  put(types::as_bytes(part));
  return crypto::blake3(m);
}

TEST(Genesis, DevnetJsonIsTheFixedBytes) {
  // The genesis hash covers this text, so another key order or one added space would give the
  // network a different identifier.
  EXPECT_EQ(genesis_json(genesis_config(NetworkId::Devnet)),
            R"({"network":"devnet","chain_name":"quintaros","coin_name":"QUINTAROSCOIN","ticker":"TAVRO",)"
            R"("allocations":[],"protocol_version":8,"max_supply_tavro":90000000,"initial_reward_tavro":6,)"
            R"("halving_interval":7500000})");
}

TEST(Genesis, HashIsTaggedHashOfCompactJsonAndDiffersPerNetwork) {
  std::set<types::Hash256> seen;
  for (NetworkId n : types::kAllNetworks) {
    SCOPED_TRACE(types::name(n));
    const auto config = genesis_config(n);
    EXPECT_EQ(genesis_hash(config).bytes, one_part_tagged("quintaros:genesis:v2", genesis_json(config)));
    EXPECT_TRUE(check_genesis(config).has_value());
    seen.insert(genesis_hash(config));
  }
  // A set keeps equal hashes once, so two networks sharing a hash would leave fewer than three
  // entries.
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Genesis, CheckRefusesAnotherIdentity) {
  struct Case {
    const char* name;
    void (*mutate)(types::GenesisConfig&);
    const char* message;
  };
  const Case cases[] = {
      {"chain name", [](types::GenesisConfig& g) { g.chain_name = "other"; }, "unfair genesis: coin identity mismatch"},
      {"coin name", [](types::GenesisConfig& g) { g.coin_name = "X"; }, "unfair genesis: coin identity mismatch"},
      {"ticker", [](types::GenesisConfig& g) { g.ticker = "TAV"; }, "unfair genesis: coin identity mismatch"},
      {"premine", [](types::GenesisConfig& g) { g.allocations.push_back({"a", 1}); },
       "unfair genesis: fair launch violated: 1 genesis allocation(s)"},
      {"supply", [](types::GenesisConfig& g) { g.max_supply_tavro = 1; }, "unfair genesis: max supply mismatch"},
  };
  // Every row starts from a fresh valid devnet configuration, so the refusal comes from its single
  // change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = genesis_config(NetworkId::Devnet);
    c.mutate(g);
    auto r = check_genesis(g);
    // Must be fatal, since error() may only be read when the result holds no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace quintaros::consensus
