// The reorganisation fetch against peers played by a thread on loopback (or on one end
// of a socket pair): the kick's rate limit and ban, the ancestor search's probes, the
// push, the catch-up, and the evaluation of a competing branch.
#include "node/peers/reorg_fetch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <thread>

#include "node/node_fixture.h"
#include "support/process_fixture.h"
#include "node/status_snapshot.h"
#include "p2p/codec.h"
#include "p2p/messages.h"
#include "net/line_reader.h"
#include "net/socket.h"
#include "storage/chain_fixture.h"
#include "support/mining.h"

namespace quintaros::node::test_support {
namespace {

using consensus::Block;
using consensus::Chain;
using namespace std::chrono_literals;
using testing::Wallet;

using Serve = std::function<std::vector<Block>(uint64_t from, uint64_t limit)>;

// A peer played by one thread: answers hello with `hello`, get_peers with `peers`, and
// get_blocks from `serve` (at most 128 a page); records every block request and every
// block pushed to it. It serves one connection until the other side closes it.
class ScriptedPeer {
 public:
  struct Script {
    p2p::HelloOk hello;
    std::vector<std::string> peers;
    Serve serve = [](uint64_t, uint64_t) { return std::vector<Block>{}; };
    bool silent_after_hello = false;  // reads on but never answers
  };

  // Listens on a free loopback port.
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    auto listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
    if (!listener) types::fatal("scripted peer: " + listener.error().message);
    addr_ = net::local_addr(listener->get())->to_string();
    thread_ = std::thread([this, l = std::move(*listener)] {
      auto conn = net::accept_for(l.get(), 10s);
      if (conn) serve(std::move(conn->fd));
    });
  }
  // Serves the given end of a connection.
  ScriptedPeer(Script script, net::OwnedFd fd) : script_(std::move(script)) {
    thread_ = std::thread([this, f = std::move(fd)]() mutable { serve(std::move(f)); });
  }
  ~ScriptedPeer() { join(); }

  const std::string& addr() const { return addr_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<p2p::GetBlocks> requests() {
    std::lock_guard g(lock_);
    return requests_;
  }
  // Messages read after the hello.
  size_t seen() const { return seen_.load(); }
  std::vector<Block> received() {
    std::lock_guard g(lock_);
    return received_;
  }

 private:
  void serve(net::OwnedFd fd) {
    net::LineReader reader(fd.get());
    for (;;) {
      auto m = p2p::read_msg(reader, net::deadline_in(30s));
      if (!m) return;
      if (m->is<p2p::Hello>()) {
        (void)p2p::write_msg_mode(fd.get(), p2p::PeerMsg{script_.hello}, false);
        continue;
      }
      seen_.fetch_add(1);
      if (script_.silent_after_hello) continue;
      if (m->is<p2p::GetPeers>()) {
        (void)p2p::write_msg_mode(fd.get(), p2p::PeerMsg{p2p::Peers{script_.peers}}, false);
      } else if (const auto* g = m->get_if<p2p::GetBlocks>()) {
        {
          std::lock_guard lock(lock_);
          requests_.push_back(*g);
        }
        auto page = script_.serve(g->from_height, std::min<uint64_t>(g->limit, 128));
        (void)p2p::write_msg_mode(fd.get(), p2p::PeerMsg{p2p::Blocks{std::move(page)}}, false);
      } else if (const auto* b = m->get_if<p2p::BlockMsg>()) {
        std::lock_guard lock(lock_);
        received_.push_back(b->block);
      }
    }
  }

  Script script_;
  std::string addr_;
  std::mutex lock_;
  std::vector<p2p::GetBlocks> requests_;
  std::vector<Block> received_;
  std::atomic<size_t> seen_{0};
  std::thread thread_;
};

size_t threads() { return testing::mining_threads(2); }

ScriptedPeer::Script script_of(p2p::HelloOk hello, Serve serve = {}, std::vector<std::string> peers = {}) {
  ScriptedPeer::Script s;
  s.hello = std::move(hello);
  if (serve) s.serve = std::move(serve);
  s.peers = std::move(peers);
  return s;
}

// A copy of `b` that no longer hashes the same (nor carries a valid proof of work).
Block altered(Block b) {
  b.header.timestamp_unix += 1;
  return b;
}

// Serves `chain` up to `fork` and then `branch` (heights fork + 1 ...).
Serve chain_then_branch(const Chain& chain, uint64_t fork, std::vector<Block> branch) {
  return [&chain, fork, branch = std::move(branch)](uint64_t from, uint64_t limit) {
    std::vector<Block> out;
    for (uint64_t h = from; h < from + limit; ++h) {
      if (h <= fork) {
        auto one = chain.blocks_from(h, 1);
        if (one.empty()) break;
        out.push_back(std::move(one.front()));
      } else if (h - fork - 1 < branch.size()) {
        out.push_back(branch[h - fork - 1]);
      } else {
        break;
      }
    }
    return out;
  };
}

// Serves `chain` up to `fork`, then, at every height above it, an altered copy of our
// block there (made on demand: the peer holds nothing of its "branch").
Serve chain_then_altered(const Chain& chain, uint64_t fork) {
  return [&chain, fork](uint64_t from, uint64_t limit) {
    std::vector<Block> out;
    const Block model = chain.blocks().back();
    for (uint64_t h = from; h < from + limit; ++h) {
      auto one = chain.blocks_from(h, 1);
      if (h <= fork) {
        if (one.empty()) break;
        out.push_back(std::move(one.front()));
        continue;
      }
      Block b = one.empty() ? model : one.front();
      b.header.height = h;
      out.push_back(altered(std::move(b)));
    }
    return out;
  };
}

p2p::HelloOk hello_ok(const NodeFixture& f, uint64_t height, std::string tip) {
  p2p::HelloOk ok;
  ok.wire = p2p::WIRE_VERSION;
  ok.network = types::NetworkId::Devnet;
  ok.genesis = f.node->inner.chain.genesis_hash().to_string();
  ok.height = height;
  ok.tip = std::move(tip);
  return ok;
}

// A node on `chain` ready to dial: an environment, no proxy, short socket time-outs.
void prepare(NodeFixture& f, Chain chain) {
  f.inner().chain = std::move(chain);
  f.inner().env = &f.env;
  f.timings.reorg_dial = 5'000ms;
  f.timings.reorg_io = 20'000ms;
}

std::vector<std::string> texts(const FetchOutcome& o) {
  std::vector<std::string> out;
  for (const auto& e : o.events) out.push_back(e.text);
  return out;
}

// --- the kick ---------------------------------------------------------------

TEST(ReorgKick, RateLimitAndBanTable) {
  NodeFixture f;
  NodeInner& in = f.inner();
  const uint64_t t = 1'000'000;
  EXPECT_TRUE(claim_reorg_fetch(in, "a:1", t, f.timings.reorg_period_seconds));
  struct Case {
    const char* what;
    std::string addr;
    uint64_t now;
    bool starts;
  };
  const Case cases[] = {
      {"again at once", "a:1", t, false},
      {"14 s later", "a:1", t + 14, false},
      {"another peer", "b:1", t + 14, true},
      {"15 s after the first", "a:1", t + 15, true},
      {"the second within its period", "b:1", t + 20, false},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_reorg_fetch(in, c.addr, c.now, f.timings.reorg_period_seconds), c.starts) << c.what;

  // A full table of unexpired entries turns every new peer away until they expire.
  in.reorg_last_kick.clear();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(claim_reorg_fetch(in, "p:" + std::to_string(i), t + i % 15, f.timings.reorg_period_seconds));
  EXPECT_FALSE(claim_reorg_fetch(in, "new:1", t + 14, f.timings.reorg_period_seconds));
  EXPECT_TRUE(claim_reorg_fetch(in, "new:1", t + 15, f.timings.reorg_period_seconds));  // the t entries expired
  EXPECT_EQ(in.reorg_last_kick.size(), 256u - 18u + 1u);

  // A ban holds up to its second; the entry then goes and the kick is recorded.
  in.reorg_last_kick.clear();
  in.reorg_ban_until["bad:1"] = t + 600;
  EXPECT_FALSE(claim_reorg_fetch(in, "bad:1", t + 599, f.timings.reorg_period_seconds));
  EXPECT_FALSE(in.reorg_last_kick.contains("bad:1"));
  EXPECT_TRUE(claim_reorg_fetch(in, "bad:1", t + 600, f.timings.reorg_period_seconds));
  EXPECT_FALSE(in.reorg_ban_until.contains("bad:1"));
}

TEST(ReorgKick, OnlyOutboundSessionsStartAWorker) {
  NodeFixture f(2);
  prepare(f, f.inner().chain);
  auto shutdown = std::make_shared<Shutdown>();
  auto workers = f.inner().workers;
  // A port with no listener: the worker's dial fails at once.
  auto closed = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
  const std::string addr = net::local_addr(closed->get())->to_string();
  closed->reset();

  auto session = [&](const std::string& key, bool outbound) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[0]);
    return f.inner().sessions->insert(key, net::OwnedFd(sv[1]), outbound, false);
  };
  EXPECT_FALSE(kick_reorg_fetch(f.job(shutdown, workers), *session("in:" + addr, false)));
  EXPECT_FALSE(kick_reorg_fetch(f.job(shutdown, workers), *session("out:in:" + addr, true)));
  EXPECT_TRUE(f.inner().reorg_last_kick.empty());

  const auto out = session("out:" + addr, true);
  EXPECT_TRUE(kick_reorg_fetch(f.job(shutdown, workers), *out));
  EXPECT_TRUE(f.inner().reorg_last_kick.contains(addr));
  EXPECT_FALSE(kick_reorg_fetch(f.job(shutdown, workers), *out));  // within 15 s
  f.clock->advance(15s);
  EXPECT_TRUE(kick_reorg_fetch(f.job(shutdown, workers), *out));
  f.clock->advance(15s);
  shutdown->request();
  EXPECT_FALSE(kick_reorg_fetch(f.job(shutdown, workers), *out));
  ASSERT_TRUE(workers->join_all_bounded(10s));
}

// The worker a kick starts runs the whole pass on its own thread.
TEST(ReorgKick, TheWorkerCatchesUpFromThePeer) {
  const Chain& source = storage::test_support::devnet_chain(24);
  NodeFixture f;
  Chain ours = *Chain::new_fair(types::NetworkId::Devnet);
  for (const auto& b : source.blocks_from(0, 20)) ASSERT_TRUE(ours.apply_stored_block(b).has_value());
  prepare(f, std::move(ours));
  f.clock->set_unix(testing::time_at(24));
  ScriptedPeer peer(script_of(hello_ok(f, 23, source.tip_hash().to_string()),
                              [&](uint64_t from, uint64_t limit) { return source.blocks_from(from, limit); }));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[0]);
  auto session = f.inner().sessions->insert("out:" + peer.addr(), net::OwnedFd(sv[1]), true, false);
  ASSERT_TRUE(kick_reorg_fetch(f.job(std::make_shared<Shutdown>(), f.inner().workers), *session));
  peer.join();
  ASSERT_TRUE(f.inner().workers->join_all_bounded(10s));
  NodeLock lock(*f.node);
  EXPECT_EQ(f.inner().chain.tip_hash(), source.tip_hash());
  EXPECT_TRUE(f.inner().confirmed_peers.contains(peer.addr()));
}

// --- the ancestor search ------------------------------------------------------

// Our chain holds blocks 0 .. 600; the peer shares them up to `fork` and differs above
// it, up to its height. The probe counts are worked out by hand from the search's
// steps: galloping 1, 2, 4 ... below min(600, peer height), then bisection.
TEST(CommonAncestor, ProbeCountsByForkDepth) {
  const Chain ours = storage::test_support::linked_chain(601);
  struct Case {
    const char* what;
    uint64_t peer_height;
    uint64_t fork;
    uint64_t peer_base;  // the peer answers nothing below it
    std::optional<uint64_t> found;
    size_t requests;
  };
  const Case cases[] = {
      // 599 at step 1.
      {"depth 1", 600, 599, 0, 599, 1},
      // Steps 1 .. 32 differ, 536 matches (7); bisection 552, 560, 564, 562, 563 (5).
      {"depth 37", 600, 563, 0, 563, 12},
      // Steps 1 .. 256 differ, the 500 cap at 100 matches (10); bisection 222, 161,
      // 130, 115, 107, 103, 101, 102 (8).
      {"depth 499", 600, 101, 0, 101, 18},
      // The same ten probes reach 100 = tip - 500 and find no match there.
      {"depth 501", 600, 99, 0, std::nullopt, 10},
      // The fork at a pruned peer's base height, reached by the step of 64: found.
      {"at a pruned peer's base", 600, 536, 536, 536, 12},
      // The step of 64 lands below that peer's base: it cannot answer, the search ends.
      {"above a pruned peer's base", 600, 563, 563, std::nullopt, 7},
      // A shorter peer: its own height is compared with its announced tip, 589 .. 582
      // differ and 574 matches (5); bisection 578, 580, 581 (3).
      {"shorter peer", 590, 580, 0, 580, 8},
      // A peer behind on our own branch: its tip is our block there, no request at all.
      {"behind on our branch", 450, 450, 0, 450, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFixture f;
    f.inner().chain = ours;
    Serve serve = [&, c](uint64_t from, uint64_t limit) {
      std::vector<Block> out;
      for (uint64_t h = from; h < from + limit && h <= c.peer_height; ++h) {
        if (h < c.peer_base) break;
        Block b = ours.blocks_from(h, 1).front();
        out.push_back(h <= c.fork ? b : altered(b));
      }
      return out;
    };
    const Block peer_tip = c.peer_height <= c.fork ? ours.blocks_from(c.peer_height, 1).front()
                                                   : altered(ours.blocks_from(c.peer_height, 1).front());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ScriptedPeer peer(script_of({}, serve), net::OwnedFd(sv[1]));
    std::optional<uint64_t> found;
    {
      p2p::PeerStream stream{net::OwnedFd(sv[0])};
      found = common_ancestor(*f.node, stream, c.peer_height, peer_tip.hash().to_string());
    }
    peer.join();
    EXPECT_EQ(found, c.found);
    const auto requests = peer.requests();
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) {
      EXPECT_EQ(r.limit, 1u);
      EXPECT_GE(r.from_height, 100u) << "probed below tip - 500";
    }
  }
}

// Chains that differ from block 0 on share only the genesis hash: a fork before block 0
// when the probes reach height 0 inside the window, none when the window ends above it.
// common_ancestor, which knows no such fork, answers none for it.
TEST(CommonAncestor, ForkBeforeTheFirstBlock) {
  struct Case {
    const char* what;
    uint64_t blocks;    // ours, and the peer's height is blocks - 1
    bool shares_first;  // the peer holds our block 0
    std::optional<ForkPoint> found;
    size_t requests;
  };
  const Case cases[] = {
      // One block each: the peer's tip is its block 0, no request.
      {"one block each", 1, false, ForkPoint{}, 0},
      // 8, 7, 5, 1 and then 0 differ.
      {"ten blocks", 10, false, ForkPoint{}, 5},
      // The same probes, and block 0 matches.
      {"shared block 0", 10, true, ForkPoint{0}, 5},
      // Our block 0 is exactly 500 below the tip: 499 .. 244 differ (9), then 0 (1).
      {"window reaches block 0", 501, false, ForkPoint{}, 10},
      // The same steps end at height 1, the bottom of the window: nothing is known below.
      {"window ends above block 0", 502, false, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Chain ours = storage::test_support::linked_chain(c.blocks);
    const auto theirs = [&](uint64_t h) {
      Block b = ours.blocks_from(h, 1).front();
      return h == 0 && c.shares_first ? b : altered(b);
    };
    Serve serve = [&](uint64_t from, uint64_t limit) {
      std::vector<Block> out;
      for (uint64_t h = from; h < from + limit && h < c.blocks; ++h) out.push_back(theirs(h));
      return out;
    };
    const uint64_t peer_height = c.blocks - 1;
    const std::string peer_tip = theirs(peer_height).hash().to_string();
    NodeFixture f;
    f.inner().chain = ours;
    const auto search = [&](const auto& fn) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) types::fatal("socketpair");
      ScriptedPeer peer(script_of({}, serve), net::OwnedFd(sv[1]));
      decltype(fn(std::declval<p2p::PeerStream&>())) found;
      {
        p2p::PeerStream stream{net::OwnedFd(sv[0])};
        found = fn(stream);
      }
      peer.join();
      EXPECT_EQ(peer.requests().size(), c.requests);
      return found;
    };
    EXPECT_EQ(search([&](p2p::PeerStream& s) { return find_fork_point(*f.node, s, peer_height, peer_tip); }),
              c.found);
    const std::optional<uint64_t> plain = c.found ? c.found->height : std::nullopt;
    EXPECT_EQ(search([&](p2p::PeerStream& s) { return common_ancestor(*f.node, s, peer_height, peer_tip); }), plain);
  }
}

TEST(CommonAncestor, EmptyChainHasNone) {
  NodeFixture f;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ScriptedPeer peer(script_of({}), net::OwnedFd(sv[1]));
  {
    p2p::PeerStream stream{net::OwnedFd(sv[0])};
    EXPECT_EQ(common_ancestor(*f.node, stream, 5, std::string(64, 'a')), std::nullopt);
  }
  peer.join();
  EXPECT_TRUE(peer.requests().empty());
}

// The branch download hands pages over as they come and never past the last height.
TEST(FetchBlocksFrom, PagesUpToTheLastHeight) {
  const Chain served = storage::test_support::linked_chain(201);  // the peer holds 0 .. 200
  using Requests = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* what;
    uint64_t first, last;
    bool refuse_first_page;
    std::vector<size_t> pages;  // sizes handed to the sink
    Requests asked;
  };
  const Case cases[] = {
      {"nothing to fetch", 12, 10, false, {}, {}},
      {"a page running past the last height is cut", 10, 12, false, {3}, {{10, 128}}},
      {"until the peer runs out", 10, 300, false, {128, 63}, {{10, 128}, {138, 128}, {201, 65}, {201, 128}}},
      {"exactly two pages", 0, 255, false, {128, 73}, {{0, 128}, {128, 128}, {201, 55}, {201, 128}}},
      {"the sink stops it", 10, 300, true, {128}, {{10, 128}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ScriptedPeer peer(script_of({}, [&](uint64_t from, uint64_t limit) { return served.blocks_from(from, limit); }),
                      net::OwnedFd(sv[1]));
    std::vector<size_t> pages;
    uint64_t next = c.first;
    std::expected<uint64_t, net::NetError> got;
    {
      p2p::PeerStream stream{net::OwnedFd(sv[0])};
      got = fetch_blocks_from(stream, c.first, c.last, [&](std::vector<Block> page) {
        for (const auto& b : page) EXPECT_EQ(b.header.height, next++);
        pages.push_back(page.size());
        return !c.refuse_first_page;
      });
    }
    peer.join();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    uint64_t total = 0;
    for (size_t n : pages) total += n;
    EXPECT_EQ(*got, total);
    EXPECT_EQ(pages, c.pages);
    Requests asked;
    for (const auto& r : peer.requests()) asked.emplace_back(r.from_height, r.limit);
    EXPECT_EQ(asked, c.asked);
  }
}

// --- whole passes over a connection of their own -------------------------------

// A peer behind on our branch gets at most 256 of our blocks from its own height on.
TEST(SyncFromPeer, PushesToAPeerBehindOnOurBranch) {
  struct Case {
    uint64_t our_blocks;
    uint64_t pushed;
  };
  const Chain long_chain = storage::test_support::linked_chain(401);
  for (const Case c : {Case{401, 256}, Case{151, 51}}) {
    SCOPED_TRACE(c.our_blocks);
    NodeFixture f;
    Chain chain = storage::test_support::linked_chain(c.our_blocks);
    const std::string tip100 = chain.hash_at(100)->to_string();
    prepare(f, std::move(chain));
    ScriptedPeer peer(script_of(hello_ok(f, 100, tip100), {}, {"203.0.113.5:17893", "not an address"}));
    auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
    peer.join();
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->result, FetchResult::Pushed);
    EXPECT_EQ(out->pushed, c.pushed);
    EXPECT_EQ(texts(*out), (std::vector<std::string>{
                               fmt::format("pushed {} block(s) to {}, which was behind", c.pushed, peer.addr())}));
    const auto got = peer.received();
    ASSERT_EQ(got.size(), c.pushed);
    for (uint64_t i = 0; i < c.pushed; ++i) EXPECT_EQ(got[i], long_chain.blocks_from(100 + i, 1).front());
    EXPECT_TRUE(peer.requests().empty());
    // The hello confirmed the peer, which announced full history; one address learned.
    EXPECT_TRUE(f.inner().confirmed_peers.contains(peer.addr()));
    EXPECT_TRUE(f.inner().archive_peers.contains(peer.addr()));
    EXPECT_TRUE(f.inner().learned_peers.contains("203.0.113.5:17893"));
    EXPECT_FALSE(f.inner().learned_peers.contains("not an address"));
  }
}

TEST(SyncFromPeer, APeerOnOurTipCostsNothing) {
  NodeFixture f(3);
  prepare(f, f.inner().chain);
  auto hello = hello_ok(f, 2, f.inner().chain.tip_hash().to_string());
  hello.pruned = true;
  hello.first_height = 1;
  ScriptedPeer peer(script_of(hello));
  f.inner().archive_peers.insert(peer.addr());
  auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::SameTip);
  EXPECT_TRUE(out->events.empty());
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_FALSE(f.inner().archive_peers.contains(peer.addr()));  // a pruned peer is no archive
}

TEST(SyncFromPeer, AHelloOnAnotherGenesisForgetsThePeer) {
  NodeFixture f(2);
  prepare(f, f.inner().chain);
  auto hello = hello_ok(f, 5, std::string(64, 'b'));
  hello.genesis = std::string(64, 'c');
  ScriptedPeer peer(script_of(hello));
  f.inner().learned_peers.insert(peer.addr());
  auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message.find("genesis mismatch"), std::string::npos) << out.error().message;
  EXPECT_TRUE(f.inner().removed_peers.contains(peer.addr()));
  EXPECT_FALSE(f.inner().learned_peers.contains(peer.addr()));
}

// A peer 300 blocks ahead on our branch: pages of 128, 128 and 44, then an empty one.
TEST(SyncFromPeer, CatchesUpAlongAPeerAhead) {
  const Chain& source = storage::test_support::devnet_chain(330, true);
  NodeFixture f;
  Chain ours = *Chain::new_fair(types::NetworkId::Devnet);
  for (const auto& b : source.blocks_from(0, 30)) ASSERT_TRUE(ours.apply_stored_block(b).has_value());
  // Block 30 of the peer's chain spends the coin this pooled payment spends: the
  // payment leaves the pool with that block.
  const auto spent = storage::test_support::detail::self_spend(ours, f.wallet);
  ASSERT_TRUE(spent.has_value());
  ASSERT_EQ(f.inner().mempool.insert_checked(*spent, f.clock->now_unix()), consensus::InsertOutcome::Added);
  prepare(f, std::move(ours));
  f.clock->set_unix(testing::time_at(330));
  f.inner().stalled_on_fork.store(true);
  ScriptedPeer peer(script_of(hello_ok(f, 329, source.tip_hash().to_string()),
                              [&](uint64_t from, uint64_t limit) { return source.blocks_from(from, limit); }));
  auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::CaughtUp);
  EXPECT_EQ(out->ingested, 300u);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{fmt::format("synced +300 blocks from {}", peer.addr())}));
  const std::vector<std::pair<uint64_t, uint64_t>> asked = {{30, 128}, {158, 128}, {286, 128}, {330, 84}, {330, 128}};
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& r : peer.requests()) got.emplace_back(r.from_height, r.limit);
  EXPECT_EQ(got, asked);
  EXPECT_EQ(f.inner().chain.tip_hash(), source.tip_hash());
  EXPECT_FALSE(f.inner().stalled_on_fork.load());  // a tip change clears it
  EXPECT_TRUE(f.inner().chain.verify_supply().has_value());
  EXPECT_EQ(f.inner().mempool.size(), 0u);
  auto reloaded = f.inner().store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->tip_hash(), source.tip_hash());
}

// --- the evaluation of a competing branch --------------------------------------

// Our chain: 24 shared blocks, then block 24 spending coin 3 (tip 24). The peer's
// branch from 23 spends coin 2 another way and is one block longer.
struct ForkFixture {
  ForkFixture() : f(24) {
    prepare(f, f.inner().chain);
    auto& in = f.inner();
    const auto net = types::NetworkId::Devnet;
    coin2 = in.chain.blocks()[2].body.outputs.at(0);
    coin3 = in.chain.blocks()[3].body.outputs.at(0);
    Chain side = in.chain.prepare_suffix_trial(23)->trial;
    shared = in.chain;
    in.chain.apply_block_inner(
        testing::mine_next(in.chain, f.wallet.address, {testing::pay(f.wallet, coin3, payee.address, 5000, 100, net)},
                           0, threads()),
        testing::time_at(24), std::nullopt);
    grow(side, {testing::pay(f.wallet, coin2, other.address, 3000, 100, net)});
    grow(side);
    f.clock->set_unix(testing::time_at(27));
  }
  void grow(Chain& side, const std::vector<ledger::tx::Transaction>& txs = {}) {
    const uint64_t h = side.next_height();
    Block b = testing::mine_next(side, f.wallet.address, txs, 7, threads());
    if (auto r = side.apply_block_inner(b, testing::time_at(h) + 7, std::nullopt); !r) types::fatal(r.error().to_string());
    branch.push_back(std::move(b));
  }
  ScriptedPeer::Script script(size_t branch_blocks) {
    return script_of(hello_ok(f, 23 + branch_blocks, branch[branch_blocks - 1].hash().to_string()),
                     chain_then_branch(shared, 23,
                                       std::vector<Block>(branch.begin(), branch.begin() + branch_blocks)));
  }

  NodeFixture f;
  Chain shared = f.inner().chain;  // what the peer serves below the fork; never changes
  Wallet payee = Wallet::from_byte(9);
  Wallet other = Wallet::from_byte(10);
  crypto::Output coin2, coin3;
  std::vector<Block> branch;  // heights 24, 25
};

TEST(SyncFromPeer, AdoptsAHeavierForkAndCleansThePool) {
  ForkFixture x;
  auto& in = x.f.inner();
  const auto net = types::NetworkId::Devnet;
  const auto keeps = testing::pay(x.f.wallet, in.chain.blocks()[1].body.outputs.at(0), x.payee.address, 1000, 100, net);
  const auto conflicts = testing::pay(x.f.wallet, x.coin2, x.payee.address, 2000, 100, net);
  ASSERT_EQ(in.mempool.insert_checked(keeps, x.f.clock->now_unix()), consensus::InsertOutcome::Added);
  ASSERT_EQ(in.mempool.insert_checked(conflicts, x.f.clock->now_unix()), consensus::InsertOutcome::Added);
  in.stalled_on_fork.store(true);
  in.fork_rewind.store(3);

  ScriptedPeer peer(x.script(2));
  auto out = sync_from_peer(x.f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::Reorged);
  EXPECT_EQ(texts(*out),
            (std::vector<std::string>{
                "reorg: dropped 1 mempool tx(s) the new branch invalidates",
                fmt::format("reorged to heavier chain from {} \u2014 now 26 blocks, work {}", peer.addr(),
                            consensus::to_decimal(in.chain.total_work())),
            }));
  EXPECT_EQ(in.chain.tip_hash(), x.branch.back().hash());
  EXPECT_EQ(in.chain.block_count(), 26u);
  EXPECT_EQ(in.mempool.size(), 1u);
  EXPECT_TRUE(in.mempool.contains(keeps.txid().to_string()));
  // Coin 3, spent only on the abandoned block, is spendable again.
  EXPECT_TRUE(in.chain.precheck_tx_state(testing::pay(x.f.wallet, x.coin3, x.other.address, 7000, 100, net)).has_value());
  EXPECT_FALSE(in.stalled_on_fork.load());
  EXPECT_EQ(in.fork_rewind.load(), 0u);
  EXPECT_FALSE(in.reorg_in_flight->load());
  EXPECT_TRUE(in.chain.verify_supply().has_value());
  // Catch-up from 25 (one block, refused: it does not fit our tip), probes of 24 and
  // 23, then the branch from 24.
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (const auto& r : peer.requests()) got.emplace_back(r.from_height, r.limit);
  const std::vector<std::pair<uint64_t, uint64_t>> asked = {{25, 128}, {26, 127}, {24, 1},
                                                            {23, 1},   {24, 128}, {26, 126}};
  EXPECT_EQ(got, asked);
  auto reloaded = in.store.load_or_new(x.f.dir.path(), net);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
  EXPECT_EQ(reloaded->tip_hash(), x.branch.back().hash());
}

TEST(SyncFromPeer, AShorterEqualWorkForkIsNotAdopted) {
  ForkFixture x;
  auto& in = x.f.inner();
  // Our 24 on top: the peer's single block 24 carries the same work.
  in.chain.apply_block_inner(testing::mine_next(in.chain, x.f.wallet.address, {}, 0, threads()), testing::time_at(25),
                             std::nullopt);
  const auto tip = in.chain.tip_hash();
  ScriptedPeer peer(x.script(1));
  auto out = sync_from_peer(x.f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::NotHeavier);
  EXPECT_EQ(texts(*out),
            (std::vector<std::string>{
                fmt::format("peer {} has shorter competing tip at height 24; evaluating from common ancestor 23",
                            peer.addr()),
                fmt::format("peer {} chain is not heavier", peer.addr()),
            }));
  EXPECT_EQ(in.chain.tip_hash(), tip);
  EXPECT_EQ(in.fork_rewind.load(), 2u);
  EXPECT_FALSE(in.stalled_on_fork.load());
  EXPECT_FALSE(in.reorg_in_flight->load());
}

// Devnet nodes that started on empty chains each mined their own block 0. A peer whose
// chain is heavier replaces ours from block 0 on; a lighter one is evaluated from the
// genesis hash and left alone.
TEST(SyncFromPeer, ABranchWithAnotherFirstBlock) {
  struct Case {
    const char* what;
    uint64_t rival_blocks;
    FetchResult result;
  };
  const Case cases[] = {
      {"heavier", 5, FetchResult::Reorged},
      {"lighter", 3, FetchResult::NotHeavier},
  };
  const Wallet rival_miner = Wallet::from_byte(12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFixture f(4);
    prepare(f, f.inner().chain);
    auto& in = f.inner();
    const Chain before = in.chain;
    Chain rival = std::move(in.chain.prepare_suffix_trial(std::nullopt)->trial);
    while (rival.block_count() < c.rival_blocks) {
      const uint64_t h = rival.next_height();
      Block b = testing::mine_next(rival, rival_miner.address, {}, 7, threads());
      if (auto r = rival.apply_block_inner(b, testing::time_at(h) + 7, std::nullopt); !r) types::fatal(r.error().to_string());
    }
    f.clock->set_unix(testing::time_at(c.rival_blocks + 1));
    const uint64_t peer_height = c.rival_blocks - 1;
    ScriptedPeer peer(script_of(hello_ok(f, peer_height, rival.tip_hash().to_string()),
                                chain_then_branch(rival, peer_height, {})));
    auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
    peer.join();
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->result, c.result);
    EXPECT_FALSE(in.reorg_in_flight->load());
    EXPECT_TRUE(in.chain.verify_supply().has_value());
    if (c.result == FetchResult::Reorged) {
      EXPECT_EQ(texts(*out), (std::vector<std::string>{fmt::format(
                                 "reorged to heavier chain from {} \u2014 now 5 blocks, work {}", peer.addr(),
                                 consensus::to_decimal(rival.total_work()))}));
      EXPECT_EQ(in.chain.tip_hash(), rival.tip_hash());
      EXPECT_EQ(in.chain.blocks(), rival.blocks());
      EXPECT_EQ(in.chain.ledger(), rival.ledger());
      EXPECT_EQ(in.chain.total_work(), rival.total_work());
      EXPECT_EQ(in.fork_rewind.load(), 0u);
      // Catch-up from 4 (refused: it does not fit our tip), probes of 3 down to 0, then
      // the branch from block 0.
      std::vector<std::pair<uint64_t, uint64_t>> got;
      for (const auto& r : peer.requests()) got.emplace_back(r.from_height, r.limit);
      const std::vector<std::pair<uint64_t, uint64_t>> asked = {{4, 128}, {5, 127}, {3, 1},   {2, 1},
                                                                {1, 1},   {0, 1},   {0, 128}, {5, 123}};
      EXPECT_EQ(got, asked);
      auto reloaded = in.store.load_or_new(f.dir.path(), types::NetworkId::Devnet);
      ASSERT_TRUE(reloaded.has_value()) << reloaded.error().to_string();
      EXPECT_EQ(reloaded->tip_hash(), rival.tip_hash());
    } else {
      EXPECT_EQ(texts(*out),
                (std::vector<std::string>{
                    fmt::format("peer {} has shorter competing tip at height 2; evaluating from common ancestor genesis",
                                peer.addr()),
                    fmt::format("peer {} chain is not heavier", peer.addr()),
                }));
      EXPECT_EQ(in.chain.tip_hash(), before.tip_hash());
      EXPECT_EQ(in.chain.ledger(), before.ledger());
      EXPECT_EQ(in.fork_rewind.load(), 4u);
    }
  }
}

TEST(SyncFromPeer, ASecondTrialWaitsForTheFirst) {
  ForkFixture x;
  auto& in = x.f.inner();
  const auto tip = in.chain.tip_hash();
  in.reorg_in_flight->store(true);  // another worker or a side branch is verifying
  ScriptedPeer peer(x.script(2));
  auto out = sync_from_peer(x.f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::Busy);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{fmt::format(
                             "peer {} diverges, but a reorg is already being verified", peer.addr())}));
  EXPECT_EQ(in.chain.tip_hash(), tip);
  EXPECT_TRUE(in.reorg_in_flight->load());  // still the other trial's
}

// Our chain grows while the branch is downloaded and verified: the trial no longer fits
// and nothing changes but our own new block.
TEST(SyncFromPeer, AChainThatMovedDuringTheTrialIsKept) {
  ForkFixture x;
  auto& in = x.f.inner();
  const Block ours25 = testing::mine_next(in.chain, x.f.wallet.address, {}, 0, threads());
  auto script = x.script(2);
  Serve branch = script.serve;
  script.serve = [&, branch](uint64_t from, uint64_t limit) {
    if (from == 24 && limit == 128) {  // the branch download, not a probe
      NodeLock lock(*x.f.node);
      EXPECT_TRUE(in.chain.apply_block_inner(ours25, testing::time_at(25), std::nullopt).has_value());
    }
    return branch(from, limit);
  };
  ScriptedPeer peer(std::move(script));
  auto out = sync_from_peer(x.f.job(std::make_shared<Shutdown>()), peer.addr());
  peer.join();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::LostRace);
  EXPECT_EQ(texts(*out), (std::vector<std::string>{
                             fmt::format("peer {} chain lost the race \u2014 ours moved on meanwhile", peer.addr())}));
  EXPECT_EQ(in.chain.tip_hash(), ours25.hash());
  EXPECT_FALSE(in.reorg_in_flight->load());
}

// A peer that announces a huge height and answers with blocks that look right but fail:
// the download ends on its first page, the peer is banned (while fewer than 4096 bans
// are recorded), and the live chain is untouched.
TEST(SyncFromPeer, AnInvalidBranchEndsOnItsFirstPageAndBans) {
  for (size_t bans_before : {size_t{0}, kReorgBanEntries}) {
    SCOPED_TRACE(bans_before);
    NodeFixture f;
    prepare(f, storage::test_support::linked_chain(40));
    auto& in = f.inner();
    for (size_t i = 0; i < bans_before; ++i) in.reorg_ban_until["ban:" + std::to_string(i)] = UINT64_MAX;
    const auto tip = in.chain.tip_hash();
    const Chain served = in.chain;  // the peer's copy; ours must not be read while it changes
    const auto serve = chain_then_altered(served, 37);
    ScriptedPeer peer(script_of(hello_ok(f, 50'000'000, std::string(64, 'e')), serve));
    auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
    peer.join();
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->result, FetchResult::Invalid);
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0].level, types::LogLevel::Warn);
    EXPECT_TRUE(out->events[0].text.starts_with(fmt::format("peer {} offered an invalid chain: ", peer.addr())))
        << out->events[0].text;
    EXPECT_EQ(in.chain.tip_hash(), tip);
    EXPECT_FALSE(in.reorg_in_flight->load());
    // Catch-up from 40, probes of 39 .. 37 by galloping, then one page of the branch.
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& r : peer.requests()) got.emplace_back(r.from_height, r.limit);
    const std::vector<std::pair<uint64_t, uint64_t>> asked = {{40, 128}, {39, 1}, {38, 1}, {37, 1}, {38, 128}};
    EXPECT_EQ(got, asked);
    const bool banned = bans_before < kReorgBanEntries;
    EXPECT_EQ(in.reorg_ban_until.contains(peer.addr()), banned);
    if (banned) {
      EXPECT_EQ(in.reorg_ban_until[peer.addr()], f.clock->now_unix() + 600);
      EXPECT_FALSE(claim_reorg_fetch(in, peer.addr(), f.clock->now_unix() + 599, f.timings.reorg_period_seconds));
    }
  }
}

// Our 601 blocks against a peer far ahead whose branch (of blocks that fail) leaves
// ours at `fork`: the depth and prune-horizon rules of the evaluation.
TEST(SyncFromPeer, ForkDepthAndPruneHorizon) {
  const Chain full = storage::test_support::linked_chain(601);
  Chain pruned = full;
  ASSERT_TRUE(pruned.prune_keep(100).has_value());
  ASSERT_EQ(pruned.base_height(), 501u);
  struct Case {
    const char* what;
    const Chain* ours;
    uint64_t fork;
    FetchResult result;
    types::LogLevel level;
    std::string text;  // {} is the peer's address
    bool stalled;
    uint64_t rewind;
  };
  const Case cases[] = {
      {"500 deep: tried", &full, 100, FetchResult::Invalid, types::LogLevel::Warn, "peer {} offered an invalid chain: ", false,
       500},
      {"501 deep: no ancestor", &full, 99, FetchResult::NoAncestor, types::LogLevel::Debug,
       "peer {}: no common ancestor inside MAX_REORG_DEPTH", false, 0},
      {"below our prune horizon", &pruned, 450, FetchResult::Refused, types::LogLevel::Warn,
       "peer {} diverges below the prune horizon at height 501 \u2014 not adopting", true, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFixture f;
    prepare(f, *c.ours);
    const Chain served = full;
    ScriptedPeer peer(script_of(hello_ok(f, 1'000'000, std::string(64, 'd')), chain_then_altered(served, c.fork)));
    auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
    peer.join();
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->result, c.result);
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0].level, c.level);
    EXPECT_TRUE(out->events[0].text.starts_with(fmt::format(fmt::runtime(c.text), peer.addr()))) << out->events[0].text;
    EXPECT_EQ(f.inner().stalled_on_fork.load(), c.stalled);
    EXPECT_EQ(f.inner().fork_rewind.load(), c.rewind);
    EXPECT_EQ(f.inner().chain.tip_hash(), c.ours->tip_hash());
    EXPECT_FALSE(f.inner().reorg_in_flight->load());
  }
}

// A stall that a refused page set stands for the fetch it kicked: a fetch that finds no
// fork we cannot reach ends it; one that does (below our prune horizon) keeps it, now as
// a fork it found, which a later fetch that finds nothing does not end.
TEST(SyncFromPeer, APagesStallEndsWithAFetchThatFindsNothingWeCannotReach) {
  const Chain full = storage::test_support::linked_chain(601);
  Chain pruned = full;
  ASSERT_TRUE(pruned.prune_keep(100).has_value());
  struct Case {
    const char* what;
    const Chain* ours;
    uint64_t fork;  // where the peer's branch leaves ours; 0: no peer listens
    FetchResult result;
    bool stalled;
  };
  const Case cases[] = {
      {"invalid branch", &full, 100, FetchResult::Invalid, false},
      {"no ancestor in the window", &full, 99, FetchResult::NoAncestor, false},
      {"peer gone", &full, 0, FetchResult::Stopped, false},
      {"below our prune horizon", &pruned, 450, FetchResult::Refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NodeFixture f;
    prepare(f, *c.ours);
    f.inner().note_fork_stall(false);
    const Chain served = full;
    std::string addr;
    std::optional<ScriptedPeer> peer;
    if (c.fork != 0) {
      peer.emplace(script_of(hello_ok(f, 1'000'000, std::string(64, 'd')), chain_then_altered(served, c.fork)));
      addr = peer->addr();
    } else {
      addr = "127.0.0.1:" + std::to_string(free_port());
    }
    auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), addr);
    if (peer) peer->join();
    if (c.fork != 0) {
      ASSERT_TRUE(out.has_value()) << out.error().message;
      EXPECT_EQ(out->result, c.result);
    } else {
      EXPECT_FALSE(out.has_value());
    }
    EXPECT_EQ(f.inner().stalled_on_fork.load(), c.stalled);
    EXPECT_EQ(catchup_behind(f.inner(), f.clock->now_unix()).first, c.stalled);
    EXPECT_TRUE(f.inner().peer_claims.empty());  // the fetch's own claim went with it
    if (!c.stalled) continue;
    // Found by a fetch, the stall outlives a later page's fetch that finds nothing.
    f.inner().end_unshown_stall();
    EXPECT_TRUE(f.inner().stalled_on_fork.load());
  }
}

// A real heavier branch that leaves ours below our prune horizon: we cannot reach it, so
// the node stays stalled while the peer offers it, and a bound after it last did.
TEST(SyncFromPeer, AHeavierBranchBelowOurPruneHorizonStallsWhileOffered) {
  NodeFixture f(12);
  auto& in = f.inner();
  prepare(f, in.chain);
  auto trial = in.chain.prepare_suffix_trial(8);
  ASSERT_TRUE(trial);
  Chain branch = std::move(trial->trial);
  while (branch.next_height() < 15) testing::mine_and_apply(branch, f.wallet.address, {}, 7, testing::mining_threads(2));
  ASSERT_GT(branch.total_work(), in.chain.total_work());
  const Chain shared = in.chain;  // the blocks up to the fork, which the peer holds too
  ASSERT_TRUE(in.chain.prune_keep(2).has_value());
  ASSERT_EQ(in.chain.base_height(), 10u);
  const auto offer = [&] {
    ScriptedPeer peer(script_of(hello_ok(f, 14, branch.tip_hash().to_string()), [&](uint64_t from, uint64_t limit) {
      return (from <= 8 ? shared : branch).blocks_from(from, from <= 8 ? 1 : limit);
    }));
    auto out = sync_from_peer(f.job(std::make_shared<Shutdown>()), peer.addr());
    peer.join();
    if (!out) ADD_FAILURE() << out.error().message;
    return out ? out->result : FetchResult::Stopped;
  };
  // The stall holds the miner (and status shows it).
  const auto behind = [&] {
    const bool held = catchup_behind(in, f.clock->now_unix()).first;
    EXPECT_EQ(compute_status_snapshot(in).stalled_on_fork, held);
    return held;
  };
  const uint64_t bound = in.ages.stall_hold_seconds;
  const uint64_t t0 = f.clock->now_unix();
  EXPECT_EQ(offer(), FetchResult::Refused);
  EXPECT_TRUE(in.stalled_on_fork.load());
  EXPECT_EQ(in.fork_rewind.load(), 3u);
  f.clock->set_unix(t0 + bound);
  EXPECT_TRUE(behind());
  EXPECT_EQ(offer(), FetchResult::Refused);  // still offered
  f.clock->set_unix(t0 + 2 * bound);
  EXPECT_TRUE(behind());
  f.clock->set_unix(t0 + 2 * bound + 1);
  EXPECT_FALSE(behind());
}

// A stall holds the miner while the fork is found again, and ends a bound after the last
// finding; a tip change ends it at once.
TEST(ForkStall, EndsABoundAfterTheForkWasLastFound) {
  NodeFixture f(3);
  auto& in = f.inner();
  in.network = types::NetworkId::Testnet;  // devnet without sessions is never behind
  in.tip_changed_at = f.clock->now_unix() - 601;
  const uint64_t bound = in.ages.stall_hold_seconds;
  const uint64_t t0 = f.clock->now_unix();
  in.note_fork_stall(true);
  EXPECT_TRUE(catchup_behind(in, t0 + bound).first);
  f.clock->set_unix(t0 + bound - 1);
  in.note_fork_stall(true);  // offered again
  EXPECT_TRUE(catchup_behind(in, t0 + 2 * bound - 1).first);
  EXPECT_FALSE(catchup_behind(in, t0 + 2 * bound).first);
  f.clock->set_unix(t0 + 2 * bound);
  EXPECT_FALSE(compute_status_snapshot(in).stalled_on_fork);
  in.note_fork_stall(true);
  in.bump_tip();
  EXPECT_FALSE(in.stalled_on_fork.load());
}

TEST(SyncFromPeer, ShutdownWakesAPendingRead) {
  NodeFixture f(2);
  prepare(f, f.inner().chain);
  f.timings.reorg_io = 120'000ms;
  auto script = script_of(hello_ok(f, 9, std::string(64, 'a')));
  script.silent_after_hello = true;
  ScriptedPeer peer(std::move(script));
  auto shutdown = std::make_shared<Shutdown>();
  auto run = std::async(std::launch::async, [&] { return sync_from_peer(f.job(shutdown), peer.addr()); });
  // Once get_peers has arrived, the worker waits for an answer that never comes.
  for (int i = 0; i < 1000 && peer.seen() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.seen(), 1u);
  std::this_thread::sleep_for(100ms);
  shutdown->request();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  auto out = run.get();
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->result, FetchResult::Stopped);
  EXPECT_EQ(shutdown->pending_count(), 0u);
  peer.join();
}

}  // namespace
}  // namespace quintaros::node::test_support
