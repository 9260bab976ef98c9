// A mining node, an honest peer that follows it and a scripted liar, all in-process on
// loopback. The liar claims heights it never serves (in its hello, a status or an
// inv_block), may answer with a page the miner refuses, and then stays or leaves:
// whatever it does, the miner goes back to mining within a bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "node/node_handle.h"
#include "support/process_fixture.h"
#include "p2p/codec.h"
#include "p2p/dialogue.h"
#include "net/line_reader.h"
#include "net/socket.h"
#include "support/mining.h"
#include "support/temp_dir.h"
#include "types/fatal.h"

namespace quintaros::node {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The miner's claim grace and fork-stall bound, in seconds.
constexpr uint64_t kGrace = 2;
constexpr uint64_t kStallHold = 4;

enum class Kind { Hello, Status, Inv };

struct Row {
  Kind kind;
  uint64_t above;  // the claim: our tip plus this, or the largest height when 0
  bool refused_page;
  bool stays;
};

std::string describe(const Row& r) {
  const char* kinds[] = {"hello", "status", "inv_block"};
  return fmt::format("{} {} {} {}", kinds[static_cast<int>(r.kind)],
                     r.above ? "tip+" + std::to_string(r.above) : std::string("2^64-1"),
                     r.refused_page ? "refused page" : "no page", r.stays ? "stays" : "leaves");
}

struct Network : ::testing::Test {
  testing::TempDir dir;
  types::MapEnvironment env{{{"QR_MINING_THREADS", "1"}}};
  std::optional<NodeHandle> miner;
  std::optional<NodeHandle> honest;
  uint16_t miner_port = 0;

  NodeHandle start(const std::string& name, uint16_t port, std::vector<std::string> connect, bool mine) {
    NodeConfig c;
    c.datadir = dir.path() / name;
    c.network = types::NetworkId::Devnet;
    c.listen = "127.0.0.1:" + std::to_string(port);
    c.rpc_listen = "127.0.0.1:" + std::to_string(test_support::free_port());
    c.proxy = "off";
    c.connect = std::move(connect);
    c.mine = mine;
    if (mine) c.miner_address = testing::Wallet::from_byte(7).address;
    NodeSeams s;
    s.files = &storage::Env::posix();
    s.env = &env;
    s.clock = &types::system_clock();
    s.processors = 2;
    s.ages.claim_grace_seconds = kGrace;
    s.ages.stall_hold_seconds = kStallHold;
    s.timings.miner_hold_wait = 50ms;
    auto node = NodeHandle::start(std::move(c), s);
    if (!node) types::fatal("start " + name + ": " + node.error().message);
    return std::move(*node);
  }

  void SetUp() override {
    miner_port = test_support::free_port();
    miner.emplace(start("miner", miner_port, {}, true));
    ASSERT_TRUE(test_support::wait_until([&] { return miner->status_snapshot().tip_height >= 3; }, 60s));
    honest.emplace(start("honest", test_support::free_port(), {"127.0.0.1:" + std::to_string(miner_port)}, false));
    ASSERT_TRUE(test_support::wait_until(
        [&] { return honest->status_snapshot().tip_height >= 3 && miner->status_snapshot().live_peers >= 1; }, 60s));
  }
  void TearDown() override {
    if (honest) (void)honest->shutdown();
    if (miner) (void)miner->shutdown();
  }

  NodeInner& m() { return miner->inner()->inner; }
  template <class F>
  auto locked(F f) {
    NodeLock lock(*miner->inner());
    return f(m());
  }
  bool miner_behind() {
    return locked([](NodeInner& in) { return catchup_behind(in, in.now()).first; });
  }
};

// One scripted connection to the miner.
class Liar {
 public:
  explicit Liar(uint16_t port) {
    auto fd = net::tcp_connect(*net::SocketAddr::parse("127.0.0.1:" + std::to_string(port)), 5s);
    if (!fd) types::fatal("liar: " + fd.error().message);
    fd_ = std::move(*fd);
    reader_.emplace(fd_.get());
  }
  bool send(const p2p::PeerMsg& m) {
    auto line = p2p::encode_line(m, false);
    return line && net::write_all(fd_.get(), std::string_view(*line)).has_value();
  }
  // The next message of `T`, skipping others.
  template <class T>
  std::optional<T> expect(std::chrono::milliseconds limit = 10s) {
    const auto end = net::deadline_in(limit);
    for (;;) {
      auto m = p2p::read_msg(*reader_, end);
      if (!m) return std::nullopt;
      if (const auto* t = m->get_if<T>()) return *t;
    }
  }
  void leave() {
    reader_.reset();
    fd_ = net::OwnedFd();
  }

 private:
  net::OwnedFd fd_;
  std::optional<net::LineReader> reader_;
};

TEST_F(Network, WhateverALiarClaimsTheMinerMinesAgainWithinTheBound) {
  std::vector<Row> rows;
  for (Kind kind : {Kind::Hello, Kind::Status, Kind::Inv})
    for (uint64_t above : {uint64_t{1}, uint64_t{1'000}, uint64_t{0}})
      for (bool page : {false, true})
        for (bool stays : {true, false}) rows.push_back({kind, above, page, stays});

  const std::string genesis = miner->genesis_hex();
  const uint64_t found_before = m().blocks_found->load();
  for (const Row& row : rows) {
    SCOPED_TRACE(describe(row));
    // The miner pauses while the liar speaks, so that its tip holds still and the
    // refused page meets it at its next height.
    m().mining_enabled->store(false);
    // A pass in flight may still apply the block it found: wait until the hashing has
    // stopped, or a claim of tip+1 could be met by our own next block.
    uint64_t seen = m().hash_counter->load();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
          std::this_thread::sleep_for(200ms);
          return std::exchange(seen, m().hash_counter->load()) == seen;
        },
        10s));
    const auto [tip, tip_block] = locked([](NodeInner& in) {
      return std::pair{in.tip_height_or_zero(), in.chain.blocks().back()};
    });
    const uint64_t claim = row.above ? tip + row.above : UINT64_MAX;

    Liar liar(miner_port);
    p2p::Hello hello{p2p::WIRE_VERSION, types::NetworkId::Devnet, genesis, row.kind == Kind::Hello ? claim : 0,
                     genesis, "liar/1", 0, false, 0, false};
    ASSERT_TRUE(liar.send(p2p::PeerMsg{hello}));
    ASSERT_TRUE(liar.expect<p2p::HelloOk>());
    if (row.kind == Kind::Status) {
      ASSERT_TRUE(liar.send(p2p::PeerMsg{p2p::Status{claim, genesis, 1, 0, 0}}));
    }
    if (row.kind == Kind::Inv) {
      ASSERT_TRUE(liar.send(p2p::PeerMsg{p2p::InvBlock{genesis, claim}}));
    }
    if (row.refused_page) {
      // Our own tip block, relabelled to the next height.
      consensus::Block fake = tip_block;
      fake.header.height = tip + 1;
      ASSERT_TRUE(liar.send(p2p::PeerMsg{p2p::Blocks{{fake}}}));
    }
    // A ping answered means every line before it was handled.
    ASSERT_TRUE(liar.send(p2p::PeerMsg{p2p::Ping{7}}));
    ASSERT_TRUE(liar.expect<p2p::Pong>());
    // Fresh, the claim counts: the miner is behind.
    EXPECT_TRUE(miner_behind());

    if (!row.stays) liar.leave();
    const auto resumed_from = Clock::now();
    const uint64_t hashes = m().hash_counter->load();
    m().mining_enabled->store(true);
    // Staying, the liar's claim lasts at most the grace (counted in whole seconds); gone,
    // it goes with its session.
    const auto bound = std::chrono::seconds(row.stays ? kGrace + 2 : 2) + 3s;
    const bool mining = test_support::wait_until(
        [&] { return !miner_behind() && m().hash_counter->load() > hashes; }, bound);
    EXPECT_TRUE(mining) << "still held " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed_from).count()
                        << " ms after the claim";
    EXPECT_FALSE(miner->status_snapshot().stalled_on_fork);
  }
  // Mining went on through the table, and the honest peer follows it.
  EXPECT_TRUE(test_support::wait_until([&] { return m().blocks_found->load() > found_before; }, 120s));
  EXPECT_TRUE(test_support::wait_until(
      [&] { return honest->status_snapshot().tip == miner->status_snapshot().tip; }, 60s));
}

}  // namespace
}  // namespace quintaros::node
