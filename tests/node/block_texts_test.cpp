#include "node/limits.h"
#include "node/block_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "node/node_fixture.h"
#include "node/peers/ibd.h"
#include "node/peers/peer_loop.h"
#include "node/rpc/chain_methods.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/records.h"
#include "node/rpc/scan_feed.h"
#include "p2p/codec.h"
#include "types/json_value.h"

namespace quintaros::node {
namespace {

using test_support::NodeFixture;

rpc::RpcReq request(const std::string& method, uint64_t from, uint64_t limit) {
  auto req = rpc::read_rpc_req(
      nlohmann::json{{"method", method}, {"params", {{"from", from}, {"limit", limit}}}, {"id", 7}}.dump());
  EXPECT_TRUE(req);
  return *req;
}

// What the node answered before its pages were made of kept texts: the blocks copied
// and written as values, the peer page as the owned message.
struct RecordAnswers {
  std::string blocks, scan;
  std::expected<std::string, net::NetError> peer, peer_compact;
};

RecordAnswers record_answers(NodeState& node, uint64_t from, uint64_t limit) {
  NodeLock lock(node);
  const consensus::Chain& chain = node.inner.chain;
  const uint64_t base = chain.base_height();
  RecordAnswers a;
  a.blocks = from < base ? rpc::write_rpc_res(rpc::err(quintaros::rpc::RpcError::pruned(base).text, 7))
                         : rpc::write_rpc_res(rpc::ok(types::to_json_value(rpc::blocks_page(chain.blocks(), base, from, limit)).dump(), 7));
  const auto [scan_from, scan_limit] = scan_params(types::json_any(nlohmann::json{{"from", from}, {"limit", limit}}));
  a.scan = rpc::write_rpc_res(rpc::ok(scan_chunk_json(copy_scan_chunk(chain, scan_from, scan_limit)), 7));
  // The chain's blocks are small: the size estimate never cuts a peer page here.
  const auto peer_blocks =
      limit == 0 || from < base ? std::vector<consensus::Block>{} : chain.blocks_from(from, std::min(limit, kBlockPage));
  a.peer = p2p::encode_line(p2p::PeerMsg{p2p::Blocks{peer_blocks}}, false);
  a.peer_compact = p2p::encode_line(p2p::PeerMsg{p2p::Blocks{peer_blocks}}, true);
  return a;
}

// Every page from every height of the node's chain (and past its ends), in every form,
// against the record answers: once as the texts are written, once from the kept ones.
void expect_record_answers(NodeState& node) {
  uint64_t top = 0;
  {
    NodeLock lock(node);
    top = node.inner.chain.next_height() + 1;
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t from = 0; from <= top; ++from) {
      for (const uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{128}, uint64_t{5000}}) {
        SCOPED_TRACE(::testing::Message() << "pass " << pass << " from " << from << " limit " << limit);
        const RecordAnswers want = record_answers(node, from, limit);
        EXPECT_EQ(rpc::answer_line(request("get_blocks", from, limit), node), want.blocks);
        EXPECT_EQ(rpc::answer_line(request("scan_feed", from, limit), node), want.scan);
        EXPECT_EQ(blocks_answer_line(node, from, limit, false), want.peer);
        EXPECT_EQ(blocks_answer_line(node, from, limit, true), want.peer_compact);
      }
    }
  }
}

TEST(PagesFromKeptTexts, EveryPageIsTheRecordAnswerOverAWholeChain) {
  NodeFixture f;
  {
    NodeLock lock(*f.node);
    // Transactions from the binding fork on: inputs, kernels, payloads and offsets.
    f.inner().chain = storage::test_support::devnet_chain(40, true);
  }
  expect_record_answers(*f.node);
  EXPECT_GT(f.node->texts.bytes(), 0u);

  // Pruned: the base moves up, the chunk says so, and get_blocks below it is refused.
  {
    NodeLock lock(*f.node);
    ASSERT_TRUE(f.inner().chain.prune_keep(12));
  }
  expect_record_answers(*f.node);
}

TEST(PagesFromKeptTexts, AReorganisedChainNeverGetsTheOldBranchsTexts) {
  NodeFixture f;
  const auto& with_txs = storage::test_support::devnet_chain(30, true);
  const auto& without = storage::test_support::devnet_chain(30, false);
  ASSERT_NE(with_txs.hash_at(29), without.hash_at(29));
  {
    NodeLock lock(*f.node);
    f.inner().chain = with_txs;
  }
  expect_record_answers(*f.node);
  // The same heights now hold other blocks; the texts of the first branch are still kept.
  {
    NodeLock lock(*f.node);
    f.inner().chain = without;
  }
  expect_record_answers(*f.node);
}

TEST(BlockTextCache, BoundedByBytesDroppingTheLeastRecentlyUsed) {
  const auto text = [](size_t n) { return std::make_shared<const BlockText>(BlockText{std::string(n, 'x')}); };
  const types::Hash256 a{}, b = [] {
    types::Hash256 h;
    h.bytes[0] = 1;
    return h;
  }();
  BlockTextCache cache(100);
  cache.insert(1, a, BlockForm::Rpc, text(40));
  cache.insert(2, a, BlockForm::Rpc, text(40));
  // Another hash or form at a height is another entry.
  EXPECT_EQ(cache.find(1, b, BlockForm::Rpc), nullptr);
  EXPECT_EQ(cache.find(1, a, BlockForm::Peer), nullptr);
  ASSERT_NE(cache.find(1, a, BlockForm::Rpc), nullptr);  // now the most recent
  cache.insert(3, a, BlockForm::Rpc, text(40));           // 120 bytes: height 2 goes
  EXPECT_EQ(cache.find(2, a, BlockForm::Rpc), nullptr);
  EXPECT_NE(cache.find(1, a, BlockForm::Rpc), nullptr);
  EXPECT_NE(cache.find(3, a, BlockForm::Rpc), nullptr);
  EXPECT_EQ(cache.bytes(), 80u);

  cache.insert(3, a, BlockForm::Rpc, text(10));  // replaced, not added
  EXPECT_EQ(cache.bytes(), 50u);
  EXPECT_EQ(cache.find(3, a, BlockForm::Rpc)->text.size(), 10u);

  cache.insert(4, a, BlockForm::Rpc, text(101));  // larger than the whole: not kept
  EXPECT_EQ(cache.find(4, a, BlockForm::Rpc), nullptr);
  EXPECT_EQ(cache.bytes(), 50u);
}

}  // namespace
}  // namespace quintaros::node
