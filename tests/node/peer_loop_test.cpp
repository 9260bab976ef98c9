// The message loop of one session, fed scripted lines from memory; what it writes is
// read back from the other end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "node/node_fixture.h"
#include "node/peer_loop.h"
#include "p2p/codec.h"
#include "p2p/net/line_reader.h"
#include "storage/chain_fixture.h"

namespace quintaros::node::test_support {
namespace {

namespace net = p2p::net;
using namespace std::chrono_literals;

// Runs the loop over `lines` on a session of `f`; returns how it ended and what it sent.
struct Run {
  net::NetResult ended;
  std::vector<p2p::PeerMsg> sent;
};
// Encodes the whole script into one text and runs the loop over it on the calling thread, so a
// script the loop survives ends with an end-of-stream error. The session owns one end of the
// socket pair and `mine` is the other. Nothing reads `mine` until the loop has returned, so the
// replies wait in the socket buffer and scripts should stay small.
Run run_loop(NodeFixture& f, const std::vector<p2p::PeerMsg>& msgs, uint64_t hello_height = 0,
             bool outbound = true) {
  std::string text;
  for (const auto& m : msgs) text += *p2p::encode_line(m, false);
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  net::OwnedFd mine(sv[0]);
  auto session = f.inner().sessions->insert(outbound ? "out:peer:1" : "in:peer:1", net::OwnedFd(sv[1]), outbound, false);
  auto reader = net::LineReader::from_memory(as_bytes(text));
  auto shutdown = std::make_shared<Shutdown>();
  Run r{peer_io_loop(reader, *session, f.node, "peer:1", hello_height, shutdown, f.inner().workers), {}};
  // The registry entry and the local pointer both go before the replies are read. Once the
  // session's end is closed, the reader gets what is buffered and then end of stream; with a
  // reference left over, it would sit out the 2 s deadline instead.
  f.inner().sessions->remove(session->key());
  session.reset();
  net::LineReader back(mine.get());
  for (;;) {
    auto m = p2p::read_msg(back, net::deadline_in(2s));
    if (!m) break;
    r.sent.push_back(std::move(*m));
  }
  return r;
}

// Builds the 24-block chain (heights 0 to 23) anew on each call. Blocks from separate calls link
// up only because devnet_chain gives the same chain every time.
std::vector<consensus::Block> source_blocks(uint64_t from, uint64_t count) {
  return storage::test_support::devnet_chain(24).blocks_from(from, count);
}

TEST(PeerLoop, AnswersPingsStatusAndBlockRequests) {
  NodeFixture f(6);
  struct Case {
    p2p::GetBlocks ask;
    size_t blocks;
  };
  // The chain holds heights 0 to 5. {2, 3} gives 2, 3 and 4; {4, 1000} finds only 4 and 5 left; 6
  // is one past the tip and 99 far past it, and both get an empty page rather than an error or
  // silence.
  const std::vector<Case> cases = {{{0, 0}, 0}, {{2, 3}, 3}, {{4, 1000}, 2}, {{6, 10}, 0}, {{99, 1}, 0}};
  for (const auto& c : cases) {
    auto r = run_loop(f, {p2p::PeerMsg{c.ask}});
    EXPECT_EQ(r.ended.error().kind, net::NetError::Kind::UnexpectedEof);
    ASSERT_EQ(r.sent.size(), 1u);
    const auto* page = r.sent[0].get_if<p2p::Blocks>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->blocks.size(), c.blocks) << c.ask.from_height << "+" << c.ask.limit;
    if (!page->blocks.empty()) {
      EXPECT_EQ(page->blocks.front().header.height, c.ask.from_height);
    }
  }
  auto r = run_loop(f, {p2p::PeerMsg{p2p::Ping{77}}, p2p::PeerMsg{p2p::GetStatus{}}});
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(r.sent[0], p2p::PeerMsg{p2p::Pong{77}});
  const auto* status = r.sent[1].get_if<p2p::Status>();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->height, 5u);
  EXPECT_EQ(status->tip, f.inner().chain.tip_hash().to_string());
}

TEST(PeerLoop, EndsOnTheEighthBlockWithABadProofOfWork) {
  for (const int count : {7, 8}) {
    NodeFixture f(0);
    std::vector<p2p::PeerMsg> msgs;
    auto block = source_blocks(0, 1).front();
    // On devnet a changed nonce may still meet the difficulty, so such candidates are skipped and
    // do not count. Each i is added to the original nonce, which keeps the messages distinct.
    for (uint64_t i = 1; msgs.size() < static_cast<size_t>(count) && i < 1000; ++i) {
      auto bad = block;
      bad.header.nonce += i;
      if (bad.pow_is_valid(consensus::pow_params(types::NetworkId::Devnet))) continue;
      msgs.push_back(p2p::PeerMsg{p2p::BlockMsg{bad}});
    }
    ASSERT_EQ(msgs.size(), static_cast<size_t>(count));
    auto r = run_loop(f, msgs);
    ASSERT_FALSE(r.ended);
    // After seven bad blocks the loop reads on and ends only because the script is over; the
    // eighth ends it with its own message.
    EXPECT_EQ(r.ended.error().message, count == 8 ? "peer keeps sending blocks with invalid proof of work" : "peer closed");
    EXPECT_FALSE(f.inner().chain.tip_height().has_value());
  }
}

TEST(PeerLoop, PagesAheadOfAGapWaitAndAreAppliedInOrder) {
  NodeFixture f(0);
  f.clock->set_unix(storage::test_support::time_at(30));
  // One block repeated 129 times: the batch is turned down for its length, while the batches of
  // eight below pass.
  std::vector<consensus::Block> oversized(129, source_blocks(0, 1).front());
  auto big = run_loop(f, {p2p::PeerMsg{p2p::Blocks{oversized}}});
  EXPECT_EQ(big.ended.error().message, "peer sent an oversized block batch");

  // 16-23 and 8-15 come before 0-7; the peer claims a height of 23.
  auto r = run_loop(f,
                    {p2p::PeerMsg{p2p::Blocks{source_blocks(16, 8)}}, p2p::PeerMsg{p2p::Blocks{source_blocks(8, 8)}},
                     p2p::PeerMsg{p2p::Blocks{source_blocks(0, 8)}}},
                    23);
  // An empty chain cannot take 16-23 or 8-15, so they wait in ibd_batches. Page 0-7 attaches, then
  // 8-15 and 16-23 follow, which brings the tip to 23 and leaves the map empty.
  EXPECT_EQ(r.ended.error().kind, net::NetError::Kind::UnexpectedEof);
  std::lock_guard lock(f.node->lock);
  EXPECT_EQ(f.inner().chain.tip_height(), std::optional<uint64_t>(23));
  EXPECT_EQ(f.inner().chain.tip_hash(), storage::test_support::devnet_chain(24).tip_hash());
  EXPECT_TRUE(f.inner().ibd_batches.empty());
}

TEST(PeerLoop, LearnsAtMostThe128thAddressFromTheFirst32) {
  NodeFixture f(0);
  for (int i = 0; i < 100; ++i) f.inner().learned_peers.insert("k" + std::to_string(i) + ":1");
  p2p::Peers peers;
  for (int i = 0; i < 40; ++i) peers.addrs.push_back("198.51.100." + std::to_string(i) + ":1");
  // The skipped name takes up no room: 100 known addresses plus indexes 1 to 28 make 128, so .28
  // is the last one in and .29 finds the set full.
  peers.addrs[0] = "name.example:1";  // not an IP: skipped
  run_loop(f, {p2p::PeerMsg{peers}});
  EXPECT_EQ(f.inner().learned_peers.size(), 128u);
  EXPECT_TRUE(f.inner().learned_peers.contains("198.51.100.28:1"));
  EXPECT_FALSE(f.inner().learned_peers.contains("198.51.100.29:1"));
}

}  // namespace
}  // namespace quintaros::node::test_support
