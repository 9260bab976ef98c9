/*
 * Drives dispatch with request lines as a client would send them and checks the answers. The
 * helper call parses a line with read_rpc_req and hands the request to dispatch, which returns a
 * result text or an error along with the request's id. The status tests cover an empty chain, a
 * mined one and one that is still loading, and compare the fields with the chain's own ledger.
 */
#include "node/rpc/dispatch.h"

#include <gtest/gtest.h>

#include "node/node_fixture.h"
#include "node/rpc/records.h"
#include "types/json_value.h"
#include "types/amount.h"

namespace quintaros::node::rpc {
namespace {

using test_support::NodeFixture;

// The check on the parsed request does not stop the test, and the request is used right after it,
// so pass only lines that parse.
RpcRes call(NodeState& node, const std::string& line) {
  auto req = read_rpc_req(line);
  EXPECT_TRUE(req) << line;
  return dispatch(*req, node);
}

TEST(RpcDispatch, MethodNamesAreExact) {
  NodeFixture f;
  // scan_subscribe is unknown here because it is served by its own handler, which writes many
  // lines, not one answer. Names match with case and spaces intact, and the id comes back as sent
  // even when it is an object.
  for (const char* name : {"Status", "scan_subscribe", "status ", ""}) {
    SCOPED_TRACE(name);
    nlohmann::json line = {{"method", name}, {"id", {{"a", {1, 2}}}}};
    auto res = call(*f.node, line.dump());
    EXPECT_FALSE(res.result);
    EXPECT_EQ(res.error, fmt::format("unknown method {}", name));
    EXPECT_EQ(res.id.dump(), R"({"a":[1,2]})");
  }
  auto res = call(*f.node, R"({"method":"banner"})");
  EXPECT_EQ(write_rpc_res(res),
            R"({"result":{"coin":"QUINTAROSCOIN","max_supply":"90000000 TAVRO","protocol":8,"tagline":"Money that refuses to snitch."},"error":null,"id":null})");
}

TEST(RpcDispatch, NumericParametersCountOnlyAsPlainIntegers) {
  struct Case {
    const char* params;
    std::optional<uint64_t> from;
  };
  // The largest 64-bit value is taken and one more is not, since it no longer fits. 5.0 and 5e0
  // equal five but are written as fractions, so they count as absent.
  const Case cases[] = {
      {R"({"from":5})", 5},
      {R"({"from":18446744073709551615})", UINT64_MAX},
      {R"({"from":18446744073709551616})", std::nullopt},
      {R"({"from":-1})", std::nullopt},
      {R"({"from":5.0})", std::nullopt},
      {R"({"from":5e0})", std::nullopt},
      {R"({"from":"5"})", std::nullopt},
      {R"({"from":null})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto req = read_rpc_req(std::string(R"({"method":"x","params":)") + c.params + "}");
    ASSERT_TRUE(req);
    EXPECT_EQ(uint_param(req->params, "from"), c.from);
  }
}

TEST(RpcDispatch, StatusOfAFreshChain) {
  NodeFixture f;
  auto res = call(*f.node, R"({"method":"status","id":1})");
  ASSERT_TRUE(res.result) << *res.error;
  const auto r = nlohmann::json::parse(*res.result);
  // A new status field changes this count. The first and last keys are checked in sorted order.
  EXPECT_EQ(r.size(), 44u);
  EXPECT_EQ(r["load_total"], 0);
  EXPECT_EQ(r.begin().key(), "best_peer_height");
  EXPECT_EQ(std::prev(r.end()).key(), "wire_version");
  // An empty chain reports a tip height of 0, the same as a chain of one block, so blocks is what
  // tells them apart.
  EXPECT_EQ(r["blocks"], 0);
  EXPECT_EQ(r["tip_height"], 0);
  EXPECT_EQ(r["tip_time"], 0);
  EXPECT_EQ(r["tip"], r["genesis"]);
  EXPECT_EQ(r["pruned"], false);
  EXPECT_EQ(r["prune_height"], 0);
  EXPECT_EQ(r["circulating"], 0);
  EXPECT_EQ(r["network"], "devnet");
  EXPECT_EQ(r["supply_invariant_ok"], true);
  EXPECT_EQ(r["loading"], false);
  EXPECT_EQ(r["peers"], 0);
  EXPECT_EQ(r["live_peers"], 0);
  EXPECT_EQ(r["protocol_version"], 8);
  EXPECT_EQ(r["wire_version"], 6);
  EXPECT_EQ(r["max_supply"], 90000000);
  EXPECT_EQ(r["ticker"], "TAVRO");
  EXPECT_EQ(r["total_work"], "0");
  EXPECT_EQ(r["kernels"], 0);
  EXPECT_EQ(r["tx_count"], 0);
  EXPECT_EQ(r["last_dial_error"], nullptr);
  EXPECT_EQ(r["last_save_error"], nullptr);
}

TEST(RpcDispatch, StatusAndQueriesOfAMinedChain) {
  NodeFixture f(12);
  const auto& chain = f.inner().chain;
  auto r = nlohmann::json::parse(*call(*f.node, R"({"method":"status"})").result);
  EXPECT_EQ(r["blocks"], 12);
  EXPECT_EQ(r["tip_height"], 11);
  EXPECT_EQ(r["tip"], chain.tip_hash().to_string());
  EXPECT_EQ(r["tip_time"], chain.tip_time());
  EXPECT_EQ(r["minted"], chain.ledger().minted);
  // Minted less burned coins; verify_supply below must arrive at the same amount.
  EXPECT_EQ(r["circulating"], chain.ledger().minted - chain.ledger().burned);
  EXPECT_EQ(r["kernels"], 12);
  EXPECT_EQ(r["utxos"], chain.ledger().utxos.size());
  EXPECT_EQ(r["difficulty"], chain.next_difficulty());

  auto root = nlohmann::json::parse(*call(*f.node, R"({"method":"get_utxo_root"})").result);
  EXPECT_EQ(root["blocks"], 12);
  EXPECT_EQ(root["utxo_root"], r["utxo_root"]);
  EXPECT_EQ(root["utxo_root"], chain.ledger().utxos.root_with(false).to_string());  // below the v3 fork (40)

  auto supply = nlohmann::json::parse(*call(*f.node, R"({"method":"verify_supply"})").result);
  const uint64_t darks = chain.ledger().minted - chain.ledger().burned;
  EXPECT_EQ(supply["ok"], true);
  EXPECT_EQ(supply["circulating_darks"], darks);
  EXPECT_EQ(supply["circulating"], types::Amount{darks}.to_string());

  auto peers = nlohmann::json::parse(*call(*f.node, R"({"method":"peers"})").result);
  EXPECT_EQ(peers.dump(), nlohmann::json({{"genesis", chain.genesis_hash().to_string()},
                                          {"peers", nlohmann::json::array()}}).dump());
}

TEST(RpcDispatch, StatusWhileLoading) {
  NodeFixture f(3);
  struct Case {
    uint64_t done;
    std::string tip;
    uint64_t tip_height;
    std::string shown_tip;
  };
  const std::string placeholder_tip = f.inner().chain.tip_hash().to_string();
  // While loading, the progress fields replace the chain's own: 7 blocks done give a tip height of
  // 6. With none done the height stays at 0 instead of wrapping, and the tip shown is the one of
  // the chain in place.
  const Case cases[] = {{7, "ab", 6, "ab"}, {0, "", 0, placeholder_tip}, {1, "cd", 0, "cd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.done);
    {
      NodeLock lock(*f.node);
      f.inner().loading = true;
      f.inner().load_done = c.done;
      f.inner().loading_tip = c.tip;
    }
    auto r = nlohmann::json::parse(*call(*f.node, R"({"method":"status"})").result);
    EXPECT_EQ(r["loading"], true);
    EXPECT_EQ(r["blocks"], c.done);
    EXPECT_EQ(r["tip_height"], c.tip_height);
    EXPECT_EQ(r["tip"], c.shown_tip);
    EXPECT_EQ(r["tip_time"], 0);
    // The supply is not vouched for until the load has ended.
    EXPECT_EQ(r["supply_invariant_ok"], false);
  }
}

}  // namespace
}  // namespace quintaros::node::rpc
