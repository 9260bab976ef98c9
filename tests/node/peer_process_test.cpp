// Real daemons speaking to each other and to scripted peers on 127.0.0.1.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "consensus/blocks.h"
#include "consensus/params.h"
#include "support/process_fixture.h"
#include "support/temp_dir.h"
#include "types/json_value.h"
#include "support/pace.h"

namespace quintaros::node::test_support {
namespace {

namespace fs = std::filesystem;

// Blocks mined before a second node joins (devnet difficulty climbs fast: 300 would take
// minutes on one mining thread).
constexpr uint64_t kPrefix = 100;

// The same text goes to --connect and is searched for in logs and in peers.json, so its form has
// to match what the daemon writes.
std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

struct Tip {
  uint64_t blocks = 0;
  std::string tip;
};
// A call that gives no object yields 0 blocks and an empty tip, so callers that poll simply try
// again.
Tip tip_of(DaemonProcess& node) {
  auto s = node.call("status");
  if (!s.is_object()) return {};
  return {s.value("blocks", uint64_t{0}), s.value("tip", std::string())};
}

// Waits until `follower` reports the tip that `leader` reports at that moment.
bool same_tip(DaemonProcess& leader, DaemonProcess& follower, std::chrono::milliseconds limit) {
  // Both tips are asked for again on each try, so the target moves while the leader mines. The
  // check for an empty tip keeps two failed calls from passing as a match.
  return wait_until(
      [&] {
        const auto a = tip_of(leader);
        const auto b = tip_of(follower);
        return !a.tip.empty() && a.tip == b.tip;
      },
      limit);
}

// A scripted peer: one connection, lines out and in.
struct Script {
  // The node answers RPC before its P2P listener is bound: retry a refused connect.
  explicit Script(uint16_t port) {
    // If no connect succeeds in time, fd stays negative: send() then returns false, and line() and
    // closed() run into their limits, because poll ignores a negative descriptor.
    quintaros::testing::PacedDeadline end(std::chrono::seconds(10));
    while ((fd = connect_loopback(port)) < 0 && !end.passed())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Script() {
    if (fd >= 0) ::close(fd);
  }
  // True only when one call took all the bytes. MSG_NOSIGNAL turns a write to a closed connection
  // into a false result instead of a SIGPIPE that would kill the test program.
  bool send(const std::string& bytes) const {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // One line, or "" at end of stream or after `limit`.
  std::string line(std::chrono::milliseconds limit = 10s) {
    quintaros::testing::PacedDeadline end(limit);
    for (;;) {
      // One recv may bring several lines or part of one. What follows the newline stays in buf for
      // the next call, and buf is searched before the deadline is checked, so a line already
      // received is returned even when time is up.
      if (auto nl = buf.find('\n'); nl != std::string::npos) {
        std::string out = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return out;
      }
      if (end.passed()) return "";
      pollfd p{fd, POLLIN, 0};
      // Waits in slices of at most 500 ms so that the deadline is looked at again; the added 1
      // keeps a remainder rounded down to 0 from becoming a busy loop.
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(end.wall_left().count() + 1, 500)));
      if (ready < 0) return "";
      if (ready == 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf.append(tmp, static_cast<size_t>(n));
    }
  }
  // True when the node closed the connection within `limit`.
  bool closed(std::chrono::milliseconds limit = 10s) {
    // Reads and throws away whatever still arrives, without adding it to buf. Lines a test wants
    // must therefore be taken with line() before this is called.
    quintaros::testing::PacedDeadline end(limit);
    while (!end.passed()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char tmp[65536];
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      // A reset counts as closed just like an orderly end; a node that hangs up with unread input
      // may cause either.
      if (n <= 0) return true;
    }
    return false;
  }
  int fd;
  std::string buf;
};

// The defaults make a hello the node accepts: height 0 with the genesis as tip. Tests of refusals
// change one argument and leave the others valid, so the answer can be traced to that argument.
std::string hello_line(const std::string& genesis, uint32_t wire = 6, const std::string& agent = "script/1") {
  nlohmann::json h = {{"type", "hello"}, {"wire", wire},     {"network", "devnet"}, {"genesis", genesis},
                      {"height", 0},     {"tip", genesis},   {"agent", agent}};
  return h.dump() + "\n";
}

// Each test has its own temporary directory with one subdirectory per node. A second daemon
// started on the same name finds the files of the first. The directory belongs to the fixture, so
// it outlives the daemons, which are locals of the test body.
struct PeerProcess : ::testing::Test {
  testing::TempDir work;
  fs::path dir(const std::string& name) const { return work.path() / name; }
};

// Covers three ways to the same tip: a bulk download of at least kPrefix blocks, single blocks as
// they are mined, and a restart that has only the saved peer file to go by.
TEST_F(PeerProcess, ASecondNodeDownloadsTheChainAndFollowsNewBlocks) {
  DaemonProcess a(dir("a"), {"--mine"});
  ASSERT_TRUE(a.wait_for_rpc()) << a.log();
  ASSERT_TRUE(wait_until([&] { return tip_of(a).blocks >= kPrefix; }, 120s)) << a.log();

  DaemonProcess b(dir("b"), {"--connect", loopback(a.p2p_port())});
  ASSERT_TRUE(b.wait_for_rpc()) << b.log();
  ASSERT_TRUE(same_tip(a, b, 60s)) << b.log();
  EXPECT_TRUE(b.log_contains("outbound session " + loopback(a.p2p_port())));
  // The tip's log line follows its save, which may end just after the tip is shown.
  EXPECT_TRUE(wait_until([&] { return b.log_contains("extended +"); }, 10s));

  // New blocks arrive one by one.
  const uint64_t joined = tip_of(a).blocks;
  ASSERT_TRUE(wait_until([&] { return tip_of(a).blocks >= joined + 3; }, 60s));
  ASSERT_TRUE(same_tip(a, b, 30s)) << b.log();
  EXPECT_TRUE(wait_until([&] { return b.log_contains("accepted block "); }, 10s));
  // Its outbound session, and the one A dials back once it has learned B.
  EXPECT_GE(b.call("status").value("peers", 0), 1);

  // B has to be down before its peer file is read and before another daemon starts on the same
  // directory.
  EXPECT_EQ(b.stop(), 0);
  // The peer file keeps the confirmed peer for the next run.
  std::ifstream file(dir("b") / "peers.json");
  // With exceptions off, a missing or broken file parses to a discarded value, which is not an
  // array, so the next line fails the test instead of a throw.
  const auto peers = nlohmann::json::parse(file, nullptr, false);
  ASSERT_TRUE(peers.is_array());
  EXPECT_NE(std::find(peers.begin(), peers.end(), loopback(a.p2p_port())), peers.end());

  // Restarted without --connect, it dials what the file names.
  DaemonProcess again(dir("b"));
  ASSERT_TRUE(again.wait_for_rpc()) << again.log();
  ASSERT_TRUE(wait_until([&] { return again.log_contains("outbound session " + loopback(a.p2p_port())); }, 30s))
      << again.log();
  ASSERT_TRUE(same_tip(a, again, 60s)) << again.log();
  EXPECT_EQ(again.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

TEST_F(PeerProcess, ThreeNodesInALineFollowTheOneThatMines) {
  DaemonProcess a(dir("a"), {"--mine"});
  ASSERT_TRUE(a.wait_for_rpc()) << a.log();
  ASSERT_TRUE(wait_until([&] { return tip_of(a).blocks >= 5; }, 60s)) << a.log();
  DaemonProcess b(dir("b"), {"--connect", loopback(a.p2p_port())});
  ASSERT_TRUE(b.wait_for_rpc());
  // C is given only B's address, and the comparison is between A and C, the two ends of the line.
  DaemonProcess c(dir("c"), {"--connect", loopback(b.p2p_port())});
  ASSERT_TRUE(c.wait_for_rpc());
  ASSERT_TRUE(same_tip(a, c, 60s)) << c.log() << b.log();
  const uint64_t at = tip_of(a).blocks;
  ASSERT_TRUE(wait_until([&] { return tip_of(a).blocks >= at + 2; }, 60s));
  ASSERT_TRUE(same_tip(a, c, 30s)) << c.log();
  for (auto* n : {&c, &b, &a}) EXPECT_EQ(n->stop(), 0);
}

TEST_F(PeerProcess, AnIntroducerHandsOutItsBookAndHangsUp) {
  DaemonProcess intro(dir("i"), {"--introducer"});
  ASSERT_TRUE(intro.wait_for_rpc()) << intro.log();
  const std::string genesis = intro.call("peers").value("genesis", std::string());
  Script s(intro.p2p_port());
  ASSERT_TRUE(s.send(hello_line(genesis)));
  const auto ok = nlohmann::json::parse(s.line(), nullptr, false);
  ASSERT_EQ(ok.value("type", ""), "hello_ok") << ok;
  EXPECT_EQ(ok.value("compact", false), true);
  const auto peers = nlohmann::json::parse(s.line(), nullptr, false);
  ASSERT_EQ(peers.value("type", ""), "peers") << peers;
  EXPECT_TRUE(s.closed());
  // The default of -1 makes a missing field fail the check; a default of 0 would let it pass as
  // "no peers".
  EXPECT_EQ(intro.call("status").value("peers", -1), 0);
  EXPECT_EQ(intro.stop(), 0);
}

// A listener that answers every hello with `reply` (one line) and closes.
struct FakePeer {
  // Binds to port 0, so the system picks a free one, and reads it back. The socket is listening
  // before the constructor returns, so a daemon can be pointed at the port at once.
  explicit FakePeer(std::string text) : reply(std::move(text)) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] {
      for (;;) {
        // The 100 ms poll lets the thread notice `stop`; accept is called only when a connection
        // is waiting.
        pollfd p{fd, POLLIN, 0};
        if (stop) return;
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        // Counted before the reply goes out, so once the node has reacted to the reply its
        // connection is already in the count.
        ++accepted;
        char tmp[4096];
        (void)::recv(c, tmp, sizeof tmp, 0);
        (void)::send(c, this->reply.data(), this->reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~FakePeer() {
    // The thread uses fd until it is joined, so the descriptor may be closed only after that. The
    // join takes about one poll interval when no connection is being served.
    stop = true;
    thread.join();
    ::close(fd);
  }
  // Read by the thread without a lock, so it must not change after construction.
  std::string reply;
  int fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  std::thread thread;
};

// The same mismatch is met from both sides: first the node dials a peer whose hello_ok names
// another genesis, then scripts dial the node with hellos it must refuse.
TEST_F(PeerProcess, PeersOnAnotherChainAreRefusedAndForgotten) {
  const std::string other(64, 'a');
  // Dialling out: the peer's hello_ok names another genesis.
  nlohmann::json ok = {{"type", "hello_ok"}, {"wire", 6}, {"network", "devnet"}, {"genesis", other},
                       {"height", 9},        {"tip", other}};
  FakePeer fake(ok.dump() + "\n");
  DaemonProcess node(dir("n"), {"--connect", loopback(fake.port)});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  ASSERT_TRUE(wait_until([&] { return node.log_contains("abandoned: genesis mismatch"); }, 20s)) << node.log();
  EXPECT_TRUE(node.log_contains("dropped " + loopback(fake.port) + ": incompatible genesis"));
  EXPECT_EQ(node.call("status").value("last_dial_error", std::string()), loopback(fake.port) + ": genesis mismatch");
  // That no second dial comes can only be shown by waiting. The fake peer goes on listening
  // meanwhile, so another dial would be accepted and raise the count to 2.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(fake.accepted.load(), 1) << "the forgotten peer was dialled again";

  // Dialled in: each refusal is told to the peer.
  const std::string genesis = node.call("peers").value("genesis", std::string());
  struct Case {
    std::string hello;
    std::string answer;
  };
  // Each case has one thing wrong: an old wire version with the right genesis, the current version
  // with another genesis, and a ping where the hello belongs.
  const std::vector<Case> cases = {
      {hello_line(genesis, 5),
       "wire version mismatch \u2014 you speak v5, this network speaks v6. Update from https://quintaroscoin.org/download; your "
       "coins are unaffected."},
      {hello_line(other), "genesis mismatch"},
      {R"({"type":"ping","nonce":1})"
       "\n",
       "expected hello, got Ping { nonce: 1 }"},
  };
  for (const auto& c : cases) {
    // The node hangs up after a refusal, so every case needs a connection of its own.
    Script s(node.p2p_port());
    ASSERT_TRUE(s.send(c.hello));
    const auto reply = nlohmann::json::parse(s.line(), nullptr, false);
    EXPECT_EQ(reply.value("type", ""), "error") << c.hello;
    EXPECT_EQ(reply.value("message", ""), c.answer);
    EXPECT_TRUE(s.closed());
  }
  EXPECT_TRUE(node.log_contains("refused 127.0.0.1:"));
  EXPECT_EQ(node.stop(), 0);
}

// B is the node under attack; A mines and is the honest peer B must keep following while the
// scripted sessions misbehave.
TEST_F(PeerProcess, HostilePeersEndTheirOwnSessionsOnly) {
  DaemonProcess a(dir("a"), {"--mine"});
  ASSERT_TRUE(a.wait_for_rpc()) << a.log();
  ASSERT_TRUE(wait_until([&] { return tip_of(a).blocks >= 3; }, 60s)) << a.log();
  DaemonProcess b(dir("b"), {"--connect", loopback(a.p2p_port())}, {{"QUINTAROS_LOG", "info,quintaros_node=debug"}});
  ASSERT_TRUE(b.wait_for_rpc());
  ASSERT_TRUE(same_tip(a, b, 60s)) << b.log();
  const std::string genesis = b.call("peers").value("genesis", std::string());

  // A real block of the chain, to tamper with.
  nlohmann::json block;
  {
    Script s(a.p2p_port());
    ASSERT_TRUE(s.send(hello_line(genesis)));
    ASSERT_FALSE(s.line().empty());
    ASSERT_TRUE(s.send(R"({"type":"get_blocks","from_height":1,"limit":1})"
                       "\n"));
    // Other messages may come before the requested page, so up to ten lines are looked through;
    // `block` stays null until one carries it.
    for (int i = 0; i < 10 && block.is_null(); ++i) {
      auto m = nlohmann::json::parse(s.line(), nullptr, false);
      if (m.value("type", "") == "blocks" && !m["blocks"].empty()) block = m["blocks"][0];
    }
    ASSERT_FALSE(block.is_null());
  }

  // Waits for the node's answer to the hello before sending more, so the extra bytes reach a
  // session that is past its handshake. Scripts are held by pointer because each closes its fd
  // when destroyed, and a copy would close it twice.
  auto session = [&](const std::string& after_hello) {
    auto s = std::make_unique<Script>(b.p2p_port());
    EXPECT_TRUE(s->send(hello_line(genesis)));
    EXPECT_FALSE(s->line().empty());
    if (!after_hello.empty()) {
      EXPECT_TRUE(s->send(after_hello));
    }
    return s;
  };
  // A slow reader: says hello and never reads again while the node writes to it.
  auto slow = session("");
  ::setsockopt(slow->fd, SOL_SOCKET, SO_RCVBUF, "\x00\x10\x00\x00", 4);

  std::vector<std::unique_ptr<Script>> hostile;
  // 4 * 1024 * 1024 is the 4194304 bytes named in the log text below; ten more without a newline
  // put the line over it. The order of these entries matters, since the first four are checked by
  // index.
  hostile.push_back(session(std::string(4 * 1024 * 1024 + 10, 'x')));
  hostile.push_back(session("\xff\xfe\xfd\n"));
  hostile.push_back(session("{not json\n"));
  std::string bad_pow;
  // Nonces that really miss the difficulty: on devnet a changed nonce often still meets it.
  auto real = types::from_json_value<consensus::Block>(block);
  ASSERT_TRUE(real.has_value());
  uint64_t nonce = real->header.nonce;
  for (int i = 0; i < 8; ++i) {
    // The nonce goes up at least once per block and is never set back, so all eight differ from
    // the real block and from each other. If the real nonce were 50 and 51 still met the
    // difficulty, 52 would be tried next.
    do real->header.nonce = ++nonce;
    while (real->pow_is_valid(consensus::pow_params(types::NetworkId::Devnet)));
    // Only the nonce in the copy of the served JSON changes; `real` serves just to test the proof
    // of work.
    auto tampered = block;
    tampered["header"]["nonce"] = nonce;
    bad_pow += nlohmann::json{{"type", "block"}, {"block", tampered}}.dump() + "\n";
  }
  hostile.push_back(session(bad_pow));
  auto wrong_height = block;
  // The block was asked for at height 1, so its header now claims a height that is not its own.
  // This is the fifth entry, and the closing check below covers only the four before it.
  wrong_height["header"]["height"] = 7;
  hostile.push_back(session(nlohmann::json{{"type", "blocks"}, {"blocks", {wrong_height}}}.dump() + "\n"));
  // A hello flood from many connections.
  std::vector<std::unique_ptr<Script>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<Script>(b.p2p_port()));
    // The result is ignored on purpose: with 40 connections at once the node may already have
    // closed this one.
    flood.back()->send(hello_line(genesis) + hello_line(genesis) + hello_line(genesis));
  }

  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(hostile[i]->closed(15s)) << "hostile session " << i;
  for (const auto* text : {"peer message exceeds 4194304 bytes \u2014 disconnecting", "non-utf8 message",
                           "peer keeps sending blocks with invalid proof of work"})
    EXPECT_TRUE(wait_until([&] { return b.log_contains(text); }, 5s)) << text;

  // The node still answers RPC and still follows its honest peer.
  const uint64_t at = tip_of(a).blocks;
  ASSERT_TRUE(wait_until([&] { return tip_of(a).blocks >= at + 2; }, 60s));
  ASSERT_TRUE(same_tip(a, b, 30s)) << b.log();
  EXPECT_TRUE(b.call("status").is_object());
  // The scripts keep their ends open until here, so the checks above ran with the slow reader and
  // the flood still held by the test.
  flood.clear();
  hostile.clear();
  slow.reset();
  EXPECT_EQ(b.stop(), 0);
  EXPECT_EQ(a.stop(), 0);
}

// A peer that asks for status and never reads the answers fills its socket; the node
// must write those answers without its state lock, or every RPC call waits on the
// stalled write.
TEST_F(PeerProcess, APeerThatStopsReadingStallsOnlyItsOwnSession) {
  DaemonProcess node(dir("n"));
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  const std::string genesis = node.call("peers").value("genesis", std::string());
  // A raw socket instead of Script: the small receive buffer has to be set before connecting to
  // limit the window from the start, and a non-blocking send lets the flood thread notice `done`.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(node.p2p_port());
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A non-blocking connect returns before it is finished; the socket turning writable marks its
  // end.
  pollfd p{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  const std::string hello = hello_line(genesis);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));

  std::atomic<bool> done{false};
  std::thread flood([&] {
    const std::string ask = std::string(R"({"type":"get_status"})") + "\n";
    std::string batch;
    for (int i = 0; i < 512; ++i) batch += ask;
    size_t off = 0;
    while (!done) {
      const ssize_t n = ::send(fd, batch.data() + off, batch.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        // A send may stop in the middle of a request, so the next one goes on from that byte and
        // the stream stays a run of whole lines. The batch is 512 * 22 = 11264 bytes: after 5000
        // are taken off is 5000, and after the other 6264 it wraps to 0.
        off = (off + static_cast<size_t>(n)) % batch.size();
      } else {
        // No room in the socket: wait up to 50 ms for some, then look at `done` again.
        pollfd q{fd, POLLOUT, 0};
        ::poll(&q, 1, 50);
      }
    }
  });
  // Long enough for the answers to fill both socket buffers and the node's writes to block.
  const auto until = std::chrono::steady_clock::now() + quintaros::testing::paced(12s);
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Each round opens a new RPC connection and allows 3 s for the answer. A status call stuck
    // behind the stalled peer would come back empty.
    const int rpc = connect_loopback(node.rpc_port());
    ASSERT_GE(rpc, 0);
    const std::string reply = rpc_exchange(rpc, R"({"method":"status","id":1})"
                                                "\n",
                                           3s);
    ::close(rpc);
    ASSERT_FALSE(reply.empty()) << "status waited on a stalled peer write";
    ++answered;
    std::this_thread::sleep_for(200ms);
  }
  // The thread must have ended before fd is closed, as it polls and writes to it until then.
  done = true;
  flood.join();
  ::close(fd);
  // At 3 s a call, twelve seconds would hold only about four rounds. More than ten therefore also
  // shows that the answers stayed quick.
  EXPECT_GT(answered, 10);
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace
}  // namespace quintaros::node::test_support
