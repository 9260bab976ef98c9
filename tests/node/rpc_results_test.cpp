// What the node answers, read with the result records and written back, is the same
// text byte for byte: a key renamed, dropped or retyped on either side fails here.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "node/node_fixture.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "node/rpc/scan_feed.h"
#include "rpc/chain_results.h"
#include "rpc/node_results.h"
#include "support/mining.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::node {
namespace {

using test_support::NodeFixture;
// The records, beside the node's own rpc namespace.
namespace results = quintaros::rpc;

// The result text of one request line, as the node writes it on the wire.
std::string result_text(NodeState& node, const std::string& line) {
  auto req = rpc::read_rpc_req(line);
  EXPECT_TRUE(req) << line;
  const auto res = rpc::dispatch(*req, node);
  EXPECT_TRUE(res.result) << line << ": " << res.error.value_or("");
  // Parsing the line and dumping its result again puts the keys of each object in sorted order,
  // because nlohmann's default object is a sorted map. The comparisons in same_bytes rest on that
  // order.
  const auto wire = nlohmann::json::parse(rpc::write_rpc_res(res));
  return wire["result"].dump();
}

template <class T>
void same_bytes(const std::string& text) {
  // The trace is cut to 200 characters, as a page of blocks would bury the failure message.
  SCOPED_TRACE(text.substr(0, 200));
  auto read = types::from_json<T>(text);
  // A failed ASSERT leaves only this helper, so the calling test goes on with its next result.
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(types::to_json_value(*read).dump(), text);
  // Result objects other than whole blocks come out in declared order from the text writer.
  if constexpr (!std::is_same_v<T, results::BlocksPage>) {
    // The text to match has sorted keys, so a record written in declared order passes only if its
    // members are declared in that sorted order too.
    EXPECT_EQ(types::to_json_string(*read), text);
  }
}

// Status is read in three states of one node: freshly built, with errors and a peer agent filled
// in, and while loading. The later states keep what the earlier ones set.
TEST(RpcResultsOfTheNode, StatusInEveryMode) {
  NodeFixture f(3);
  same_bytes<results::StatusResult>(result_text(*f.node, R"({"method":"status"})"));
  {
    // A dial error, a recent peer's agent and a checkpoint-bootstrapped directory give
    // the members that are null or a map.
    NodeLock lock(*f.node);
    NodeInner& inner = f.inner();
    inner.last_dial_error = "connection refused";
    inner.last_save_error = "blocks.bin: No space left on device";
    // The quotes inside the agent string make the round trip cover escaping as well.
    inner.peer_agents["203.0.113.5:17893"] = "quintaros/2.0.1 \"q\"";
    // The time seen goes in under the same key as the agent, stamped with the node's own clock, so
    // that the peer counts as recent.
    inner.peer_agent_seen["203.0.113.5:17893"] = inner.now();
  }
  same_bytes<results::StatusResult>(result_text(*f.node, R"({"method":"status"})"));
  {
    // The lock lasts to the end of this block and is released before the next request is
    // dispatched.
    NodeLock lock(*f.node);
    f.inner().loading = true;
    f.inner().load_done = 7;
    f.inner().loading_tip = "ab";
  }
  same_bytes<results::StatusResult>(result_text(*f.node, R"({"method":"status"})"));
}

TEST(RpcResultsOfTheNode, QueriesAndChainData) {
  NodeFixture f(4);
  same_bytes<results::PeersResult>(result_text(*f.node, R"({"method":"peers"})"));
  same_bytes<results::BannerResult>(result_text(*f.node, R"({"method":"banner"})"));
  same_bytes<results::VerifySupplyResult>(result_text(*f.node, R"({"method":"verify_supply"})"));
  same_bytes<results::UtxoRootResult>(result_text(*f.node, R"({"method":"get_utxo_root"})"));
  same_bytes<results::BlocksPage>(result_text(*f.node, R"({"method":"get_blocks","params":{"from":1,"limit":2}})"));
  // Four blocks end at height 3, so a start at 9 lies past the tip. The answer is still a result
  // and not a refusal, and it must have the same shape as a filled page.
  same_bytes<results::BlocksPage>(result_text(*f.node, R"({"method":"get_blocks","params":{"from":9}})"));
  same_bytes<results::HeadersResult>(result_text(*f.node, R"({"method":"get_headers"})"));
  same_bytes<results::ScanChunk>(result_text(*f.node, R"({"method":"scan_feed","params":{"from":1}})"));
  same_bytes<results::ScanChunk>(result_text(*f.node, R"({"method":"scan_feed","params":{"from":9}})"));
  // A heartbeat answers no request of its own, so it is built directly and its dump is compared
  // without passing through result_text.
  same_bytes<results::ScanHeartbeat>(scan_heartbeat(*f.node, 5).dump());
  // Mining comes last because a success adds a block to the chain that the requests above read.
  same_bytes<results::MineOneResult>(result_text(*f.node, R"({"method":"mine_one"})"));
}

TEST(RpcResultsOfTheNode, SubmitTx) {
  // Twelve blocks put the tip at height 11, ten above the coinbase at height 1 that is spent
  // below.
  NodeFixture f(12);
  // Points into a block the chain holds, so it is used to build the payment before any request
  // reaches the node.
  const crypto::Output* coin = nullptr;
  for (const auto& o : f.inner().chain.blocks().at(1).body.outputs)
    if (o.features == crypto::OutputFeature::Coinbase) coin = &o;
  ASSERT_NE(coin, nullptr);
  const auto tx = testing::pay(f.wallet, *coin, testing::Wallet::from_byte(9).address, 1'000, 1'000'000,
                               types::NetworkId::Devnet);
  const std::string line = R"({"method":"submit_tx","params":{"tx":)" + types::to_json_string(tx) + "}}";
  const std::string first = result_text(*f.node, line);
  same_bytes<results::SubmitTxResult>(first);
  EXPECT_EQ(result_text(*f.node, line), first);  // already pending: the same answer
}

// The table's entries keep a refusal's kind; the response carries only its text.
TEST(RpcResultsOfTheNode, RefusalsKeepTheirKind) {
  using results::RpcErrorKind;
  struct Case {
    const char* method;
    std::string params;
    // Runs with the node locked, before the method is called, and brings about the state that
    // causes the refusal.
    std::function<void(NodeInner&)> set_up;
    RpcErrorKind kind;
    std::string text;
  };
  const auto nothing = [](NodeInner&) {};
  // Pruning 20 blocks to the last 5 leaves bodies at heights 15 to 19, so 14 is the first height
  // below them. The null params of submit_tx would not decode, yet the loading case expects
  // Loading: that check comes before the params are read.
  const Case cases[] = {
      {"get_blocks", R"({"from":14})", [](NodeInner& in) { ASSERT_TRUE(in.chain.prune_keep(5)); },
       RpcErrorKind::Pruned, "this node is pruned; bodies start at height 15"},
      {"scan_feed", "null", [](NodeInner& in) { in.loading = true; }, RpcErrorKind::Loading,
       "chain is still loading from disk"},
      {"submit_tx", "null", [](NodeInner& in) { in.loading = true; }, RpcErrorKind::Loading,
       "chain is still loading from disk"},
      {"submit_tx", R"({"tx":{"version":"x"}})", nothing, RpcErrorKind::BadParams, ""},
      {"mine_one", "null", [](NodeInner& in) { in.miner_address.reset(); }, RpcErrorKind::NotEnabled,
       "mining not enabled on this node"},
      {"mine_one", "null", [](NodeInner& in) { in.shutdown->request(); }, RpcErrorKind::Stopping,
       "node is shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    // Each case gets its own node, since pruning, loading and a requested shutdown would carry
    // over into the next one.
    NodeFixture f(20);
    {
      NodeLock lock(*f.node);
      c.set_up(f.inner());
    }
    const auto* method = rpc::find_method(c.method);
    ASSERT_NE(method, nullptr);
    // The table entry is called directly because the kind is lost once the refusal has become a
    // response.
    const auto r = (*method)(types::json_any(nlohmann::json::parse(c.params)), *f.node);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << results::kind_name(r.error().kind);
    // An empty expected text stands for a decoding error, where only the prefix is fixed and the
    // rest is left to the decoder.
    if (c.text.empty()) {
      EXPECT_TRUE(r.error().text.starts_with("tx decode: ")) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

}  // namespace
}  // namespace quintaros::node
