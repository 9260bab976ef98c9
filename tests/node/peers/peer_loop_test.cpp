// The message loop of one session, fed scripted lines from memory; what it writes is
// read back from the other end of a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "node/node_fixture.h"
#include "node/peers/peer_loop.h"
#include "node/status_snapshot.h"
#include "p2p/codec.h"
#include "net/line_reader.h"
#include "storage/chain_fixture.h"
#include "support/mining.h"

namespace quintaros::node::test_support {
namespace {

using namespace std::chrono_literals;

// Runs the loop over `lines` on a session of `f`; returns how it ended and what it sent.
struct Run {
  net::NetResult ended;
  std::vector<p2p::PeerMsg> sent;
};
Run run_loop(NodeFixture& f, const std::vector<p2p::PeerMsg>& msgs, uint64_t hello_height = 0,
             bool outbound = true) {
  std::string text;
  for (const auto& m : msgs) text += *p2p::encode_line(m, false);
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  net::OwnedFd mine(sv[0]);
  auto session = f.inner().sessions->insert(outbound ? "out:peer:1" : "in:peer:1", net::OwnedFd(sv[1]), outbound, false);
  auto reader = net::LineReader::from_memory(types::as_bytes(text));
  auto shutdown = std::make_shared<Shutdown>();
  Run r{peer_io_loop(reader, *session, f.job(shutdown), "peer:1", hello_height), {}};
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

std::vector<consensus::Block> source_blocks(uint64_t from, uint64_t count) {
  return storage::test_support::devnet_chain(24).blocks_from(from, count);
}

TEST(PeerLoop, AnswersPingsStatusAndBlockRequests) {
  NodeFixture f(6);
  struct Case {
    p2p::GetBlocks ask;
    size_t blocks;
  };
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
    for (uint64_t i = 1; msgs.size() < static_cast<size_t>(count) && i < 1000; ++i) {
      auto bad = block;
      bad.header.nonce += i;
      if (bad.pow_is_valid(consensus::pow_params(types::NetworkId::Devnet))) continue;
      msgs.push_back(p2p::PeerMsg{p2p::BlockMsg{bad}});
    }
    ASSERT_EQ(msgs.size(), static_cast<size_t>(count));
    auto r = run_loop(f, msgs);
    ASSERT_FALSE(r.ended);
    EXPECT_EQ(r.ended.error().message, count == 8 ? "peer keeps sending blocks with invalid proof of work" : "peer closed");
    EXPECT_FALSE(f.inner().chain.tip_height().has_value());
  }
}

// Blocks with a valid proof of work that change nothing: a replay of a block we hold
// (never hashed again) and our next block with a damaged body. A burst of 512 is
// tolerated; a flood ends the session.
TEST(PeerLoop, EndsAFloodOfBlocksThatChangeNothing) {
  const auto next = source_blocks(6, 1).front();
  auto damaged = next;
  damaged.body.kernels.clear();
  ASSERT_TRUE(damaged.pow_is_valid(consensus::pow_params(types::NetworkId::Devnet)));
  struct Case {
    const char* what;
    consensus::Block block;
  };
  const Case cases[] = {{"replayed", source_blocks(2, 1).front()}, {"damaged body", damaged}};
  for (const auto& c : cases) {
    for (const size_t count : {size_t{512}, size_t{600}}) {
      SCOPED_TRACE(fmt::format("{} x{}", c.what, count));
      NodeFixture f(6);
      auto r = run_loop(f, std::vector<p2p::PeerMsg>(count, p2p::PeerMsg{p2p::BlockMsg{c.block}}));
      ASSERT_FALSE(r.ended);
      EXPECT_EQ(r.ended.error().message, count == 512 ? "peer closed" : "peer keeps sending blocks that change nothing");
      EXPECT_EQ(f.inner().chain.tip_height(), std::optional<uint64_t>(5));
    }
  }
}

// A claim above our tip counts while the tip moves, for a grace at a time; unserved, it
// is withdrawn, the session's next claims count for nothing and are not asked for pages,
// and the eighth of them ends the session.
TEST(PeerLoop, AClaimNobodyServesIsWithdrawnAndCountsAgainstItsSession) {
  NodeFixture f(6);
  auto& in = f.inner();
  in.network = types::NetworkId::Testnet;  // devnet without sessions is never behind
  const uint64_t grace = in.ages.claim_grace_seconds;
  const uint64_t t0 = f.clock->now_unix();
  const std::string key = "out:peer:1";
  EXPECT_TRUE(note_peer_claim(*f.node, key, UINT64_MAX).credited);
  EXPECT_TRUE(catchup_behind(in, t0 + grace).first);
  EXPECT_FALSE(catchup_behind(in, t0 + grace + 1).first);
  // A tip change within the grace keeps it for another.
  f.clock->set_unix(t0 + grace);
  in.bump_tip();
  EXPECT_TRUE(catchup_behind(in, t0 + 2 * grace).first);
  f.clock->set_unix(t0 + 2 * grace + 1);
  const ClaimNote again = note_peer_claim(*f.node, key, UINT64_MAX);
  EXPECT_FALSE(again.credited);
  EXPECT_TRUE(again.unserved);
  EXPECT_FALSE(catchup_behind(in, f.clock->now_unix()).first);
  EXPECT_EQ(compute_status_snapshot(in).best_peer_height, 5u);

  for (const int count : {7, 8}) {
    SCOPED_TRACE(count);
    const std::vector<p2p::PeerMsg> claims(count, p2p::PeerMsg{p2p::Status{100, std::string(64, 'a'), 1, 0, 0}});
    auto r = run_loop(f, claims);
    ASSERT_FALSE(r.ended);
    EXPECT_EQ(r.ended.error().message, count == 8 ? "peer claims heights it does not serve" : "peer closed");
    for (const auto& m : r.sent) EXPECT_EQ(m.get_if<p2p::GetBlocks>(), nullptr);
    EXPECT_FALSE(catchup_behind(in, f.clock->now_unix()).first);
  }
  // Gone, the session is remembered: the same address starts without credit.
  in.drop_peer_claim(key);
  EXPECT_FALSE(note_peer_claim(*f.node, key, 100).credited);
  // Another session's fresh claim counts.
  EXPECT_TRUE(note_peer_claim(*f.node, "out:peer:2", 100).credited);
  EXPECT_TRUE(catchup_behind(in, f.clock->now_unix()).first);
}

TEST(PeerLoop, PagesAheadOfAGapWaitAndAreAppliedInOrder) {
  NodeFixture f(0);
  f.clock->set_unix(storage::test_support::time_at(30));
  std::vector<consensus::Block> oversized(129, source_blocks(0, 1).front());
  auto big = run_loop(f, {p2p::PeerMsg{p2p::Blocks{oversized}}});
  EXPECT_EQ(big.ended.error().message, "peer sent an oversized block batch");

  // 16-23 and 8-15 come before 0-7; the peer claims a height of 23.
  auto r = run_loop(f,
                    {p2p::PeerMsg{p2p::Blocks{source_blocks(16, 8)}}, p2p::PeerMsg{p2p::Blocks{source_blocks(8, 8)}},
                     p2p::PeerMsg{p2p::Blocks{source_blocks(0, 8)}}},
                    23);
  EXPECT_EQ(r.ended.error().kind, net::NetError::Kind::UnexpectedEof);
  NodeLock lock(*f.node);
  EXPECT_EQ(f.inner().chain.tip_height(), std::optional<uint64_t>(23));
  EXPECT_EQ(f.inner().chain.tip_hash(), storage::test_support::devnet_chain(24).tip_hash());
  EXPECT_TRUE(f.inner().ibd_batches.empty());
}

// A page whose block 25 fails its body crypto keeps the blocks before it, whether the
// bad block's input spends an output of the same page or one applied before the page.
TEST(PeerLoop, APageWithABadBodyKeepsTheBlocksBeforeIt) {
  const auto& source = storage::test_support::devnet_chain(30, true);
  constexpr uint64_t kBad = 25;
  ASSERT_FALSE(source.blocks()[kBad].body.inputs.empty());
  struct Case {
    const char* name;
    std::function<void(ledger::aggregate::BlockBody&)> damage;
  };
  const std::vector<Case> cases = {
      {"range proof", [](auto& b) { b.outputs[1].range_proof.bytes[100] ^= 1; }},
      {"sender signature", [](auto& b) { b.outputs[1].sender_sig.s[0] ^= 1; }},
      {"input signature", [](auto& b) { b.inputs[0].sig.s[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    consensus::Block bad = source.blocks()[kBad];
    c.damage(bad.body);
    bad.header.body_root = bad.body.hash();
    testing::solve(bad.header);
    for (uint64_t split : {uint64_t{0}, uint64_t{20}}) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(split));
      NodeFixture f(0);
      f.clock->set_unix(storage::test_support::time_at(40));
      auto page = source.blocks_from(split, 30 - split);
      page[kBad - split] = bad;
      std::vector<p2p::PeerMsg> msgs;
      if (split > 0) msgs.push_back(p2p::PeerMsg{p2p::Blocks{source.blocks_from(0, split)}});
      msgs.push_back(p2p::PeerMsg{p2p::Blocks{page}});
      run_loop(f, msgs, 29);
      NodeLock lock(*f.node);
      EXPECT_EQ(f.inner().chain.tip_height(), std::optional<uint64_t>(kBad - 1));
      EXPECT_EQ(f.inner().chain.tip_hash(), *source.hash_at(kBad - 1));
    }
  }
}

// A page that starts below our tip (its first blocks came another way) applies the
// rest, and a page we hold entirely still asks for the next one: paging goes on from
// our next height.
TEST(PeerLoop, APageOverlappingTheTipKeepsThePagingGoing) {
  struct Case {
    const char* what;
    uint64_t from, count;
    uint64_t tip_after;
  };
  const Case cases[] = {{"overlapping", 2, 8, 9}, {"held", 1, 4, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFixture f(0);
    f.clock->set_unix(storage::test_support::time_at(30));
    auto r = run_loop(f,
                      {p2p::PeerMsg{p2p::Blocks{source_blocks(0, 6)}},
                       p2p::PeerMsg{p2p::Blocks{source_blocks(c.from, c.count)}}},
                      23);
    EXPECT_EQ(r.ended.error().kind, net::NetError::Kind::UnexpectedEof);
    EXPECT_EQ(f.inner().chain.tip_height(), std::optional<uint64_t>(c.tip_after));
    EXPECT_EQ(f.inner().chain.tip_hash(), *storage::test_support::devnet_chain(24).hash_at(c.tip_after));
    ASSERT_EQ(r.sent.size(), 2u);  // after each page
    const auto* ask = r.sent[1].get_if<p2p::GetBlocks>();
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->from_height, c.tip_after + 1);
  }
}

// A peer that is behind on our chain, or holds nothing yet, is not fetched from as if
// it were ahead on a fork; one whose tip we do not hold is.
TEST(PeerLoop, APeerBehindOnOurChainIsNotTakenForAFork) {
  NodeFixture f(6);
  const auto& chain = f.inner().chain;
  struct Case {
    const char* what;
    p2p::Status status;
    bool fetch;
  };
  const Case cases[] = {
      {"behind", {3, chain.hash_at(3)->to_string(), 1, 0, 0}, false},
      {"at block 0", {0, chain.hash_at(0)->to_string(), 1, 0, 0}, false},
      {"empty", {0, chain.genesis_hash().to_string(), 1, 0, 0}, false},
      {"same tip", {5, chain.tip_hash().to_string(), 1, 0, 0}, false},
      {"fork below the tip", {3, std::string(64, 'a'), 1, 0, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.inner().reorg_last_kick.clear();
    run_loop(f, {p2p::PeerMsg{c.status}});
    EXPECT_EQ(f.inner().reorg_last_kick.contains("peer:1"), c.fetch);
  }
  ASSERT_TRUE(f.inner().workers->join_all_bounded(20s));
}

TEST(PeerLoop, LearnsAtMostThe128thAddressFromTheFirst32) {
  NodeFixture f(0);
  for (int i = 0; i < 100; ++i) f.inner().learned_peers.insert("k" + std::to_string(i) + ":1");
  p2p::Peers peers;
  for (int i = 0; i < 40; ++i) peers.addrs.push_back("198.51.100." + std::to_string(i) + ":1");
  peers.addrs[0] = "name.example:1";  // not an IP: skipped
  run_loop(f, {p2p::PeerMsg{peers}});
  EXPECT_EQ(f.inner().learned_peers.size(), 128u);
  EXPECT_TRUE(f.inner().learned_peers.contains("198.51.100.28:1"));
  EXPECT_FALSE(f.inner().learned_peers.contains("198.51.100.29:1"));
}

// A peer mining apart from the fork at height 10 sends its blocks one by one: the first
// waits as an equal-work sibling, the second makes its branch heavier and the node
// reorganises onto it.
TEST(PeerLoop, AHeavierSideBranchFromAPeerIsAdopted) {
  NodeFixture f(12);
  auto trial = f.inner().chain.prepare_suffix_trial(10);
  ASSERT_TRUE(trial);
  consensus::Chain side = std::move(trial->trial);
  std::vector<p2p::PeerMsg> msgs;
  for (int i = 0; i < 2; ++i) {
    const uint64_t h = side.next_height();
    auto b = testing::mine_next(side, f.wallet.address, {}, 7, testing::mining_threads(2));
    ASSERT_TRUE(side.apply_block_inner(b, testing::time_at(h) + 7, std::nullopt));
    msgs.push_back(p2p::PeerMsg{p2p::BlockMsg{std::move(b)}});
  }
  const auto old_tip = f.inner().chain.tip_hash();

  auto first = run_loop(f, {msgs[0]});
  EXPECT_EQ(first.ended.error().kind, net::NetError::Kind::UnexpectedEof);
  {
    NodeLock lock(*f.node);
    EXPECT_EQ(f.inner().chain.tip_hash(), old_tip);
    EXPECT_EQ(f.inner().orphan_blocks.size(), 1u);
  }
  auto second = run_loop(f, {msgs[1]});
  EXPECT_EQ(second.ended.error().kind, net::NetError::Kind::UnexpectedEof);
  NodeLock lock(*f.node);
  EXPECT_EQ(f.inner().chain.tip_height(), std::optional<uint64_t>(12));
  EXPECT_EQ(f.inner().chain.tip_hash(), side.tip_hash());
  EXPECT_TRUE(f.inner().orphan_blocks.empty());
}

// A peer's payment is pooled and passed on to the other session, never back to the
// peer it came from; one that fails its checks goes nowhere.
TEST(PeerLoop, APeersTransactionIsPooledAndRelayedToTheOtherSession) {
  NodeFixture f(15);
  const auto& chain = f.inner().chain;
  const auto& coin = chain.blocks().at(2 - chain.base_height()).body.outputs.at(0);
  const auto pay =
      testing::pay(f.wallet, coin, testing::Wallet::from_byte(9).address, 1'000, 1'000'000, types::NetworkId::Devnet);
  auto broken = pay;
  broken.kernels.clear();

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  net::OwnedFd other(sv[0]);
  auto relay = f.inner().sessions->insert("out:peer:2", net::OwnedFd(sv[1]), true, false);

  auto r = run_loop(f, {p2p::PeerMsg{p2p::TxMsg{broken}}, p2p::PeerMsg{p2p::TxMsg{pay}}});
  EXPECT_EQ(r.ended.error().kind, net::NetError::Kind::UnexpectedEof);
  EXPECT_TRUE(r.sent.empty());
  {
    NodeLock lock(*f.node);
    EXPECT_EQ(f.inner().mempool.size(), 1u);
    EXPECT_TRUE(f.inner().mempool.contains(pay.txid().to_string()));
  }
  net::LineReader back(other.get());
  auto got = p2p::read_msg(back, net::deadline_in(5s));
  ASSERT_TRUE(got);
  const auto* tx = got->get_if<p2p::TxMsg>();
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->tx, pay);
  f.inner().sessions->remove(relay->key());
}

}  // namespace
}  // namespace quintaros::node::test_support
