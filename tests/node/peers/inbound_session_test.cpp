// The answering side of a peer connection, served in-process over a loopback socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>

#include <thread>

#include "node/peers/inbound_session.h"
#include "node/node_fixture.h"
#include "p2p/codec.h"
#include "p2p/dialogue.h"
#include "net/line_reader.h"
#include "net/socket.h"

namespace quintaros::node::test_support {
namespace {

using namespace std::chrono_literals;

// A connected pair on 127.0.0.1: the node's accepted end and the scripted peer's end.
struct Link {
  // One thread can do both sides because the system completes the connection in the listener's
  // queue before accept is called. The listener closes when the constructor ends; the connected
  // pair lives on.
  Link() {
    auto listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
    const auto addr = *net::local_addr(listener->get());
    peer = std::move(*net::tcp_connect(addr, 2s));
    auto accepted = net::accept_for(listener->get(), 2s);
    node_end = std::move(accepted->fd);
    peer_addr = accepted->peer.to_string();
  }
  // Tests move node_end into handle_peer, which then owns it, while `peer` stays with the test so
  // it can break the connection itself.
  net::OwnedFd node_end, peer;
  std::string peer_addr;
};

// Fills in a hello that matches the fixture's own chain, so the handshake has no reason to refuse
// it; tests vary only the agent and the listen port.
p2p::Hello hello_for(NodeFixture& f, std::string agent, uint16_t port) {
  p2p::Hello h;
  h.wire = p2p::WIRE_VERSION;
  h.network = types::NetworkId::Devnet;
  h.genesis = f.inner().chain.genesis_hash().to_string();
  h.tip = h.genesis;
  h.agent = std::move(agent);
  h.listen_port = port;
  return h;
}

TEST(InboundSession, EveryEndLeavesNoSessionHeightBehind) {
  struct Case {
    const char* name;
    bool introducer;
    bool close_before_hello_ok;
  };
  // Three ways out of handle_peer: the introducer's early hang-up, an answer that meets a closed
  // connection, and a normal session the peer ends.
  for (const Case c : {Case{"introducer", true, false}, Case{"hello_ok write fails", false, true},
                       Case{"registered session", false, false}}) {
    NodeFixture f;
    f.inner().introducer = c.introducer;
    auto shutdown = std::make_shared<Shutdown>();
    Link link;
    std::thread served([&] {
      (void)handle_peer(std::move(link.node_end), link.peer_addr, f.job(shutdown));
    });
    ASSERT_TRUE(p2p::write_msg_mode(link.peer.get(), p2p::PeerMsg{hello_for(f, "t", 0)}, false));
    // The hello is already sent when both directions are shut, so the node has something to answer
    // but nobody to take the answer.
    if (c.close_before_hello_ok) {
      ::shutdown(link.peer.get(), SHUT_RDWR);
    } else {
      net::LineReader reader(link.peer.get());
      auto ok = p2p::read_msg(reader, net::deadline_in(5s));
      ASSERT_TRUE(ok) << c.name;
      EXPECT_TRUE(ok->is<p2p::HelloOk>());
      if (c.introducer) {
        auto peers = p2p::read_msg(reader, net::deadline_in(5s));
        ASSERT_TRUE(peers);
        EXPECT_TRUE(peers->is<p2p::Peers>());
      }
      ::shutdown(link.peer.get(), SHUT_RDWR);
    }
    // Once the thread is joined handle_peer has returned, so an entry still in these maps would
    // stay there for good.
    served.join();
    NodeLock lock(*f.node);
    EXPECT_TRUE(f.inner().session_heights.empty()) << c.name;
    EXPECT_EQ(f.inner().sessions->len(), 0u) << c.name;
    EXPECT_TRUE(f.inner().session_dial_addrs.empty()) << c.name;
  }
}

TEST(InboundSession, AgentsAreCutAndCleanedBeforeTheyAreKept) {
  NodeFixture f;
  f.inner().introducer = true;
  auto shutdown = std::make_shared<Shutdown>();
  Link link;
  std::thread served([&] { (void)handle_peer(std::move(link.node_end), link.peer_addr, f.job(shutdown)); });
  // 223 characters, well over the 64 that may be kept, with a newline that could start a false
  // line in a log.
  const std::string agent = "evil/1\nINFO forged line" + std::string(200, 'a');
  ASSERT_TRUE(p2p::write_msg_mode(link.peer.get(), p2p::PeerMsg{hello_for(f, agent, 17891)}, false));
  net::LineReader reader(link.peer.get());
  ASSERT_TRUE(p2p::read_msg(reader, net::deadline_in(5s)));
  ::shutdown(link.peer.get(), SHUT_RDWR);
  served.join();
  NodeLock lock(*f.node);
  ASSERT_EQ(f.inner().peer_agents.size(), 1u);
  const std::string kept = f.inner().peer_agents.begin()->second;
  EXPECT_LE(kept.size(), 64u);
  EXPECT_EQ(kept.find('\n'), std::string::npos);
  // The start must survive: the agent is shortened and cleaned, not thrown away.
  EXPECT_EQ(kept.rfind("evil/1", 0), 0u);
}

// A registered peer that trickles a line, one byte at a time well inside the read
// time-out, is closed once the line has taken the line time limit.
TEST(InboundSession, ATrickledLineClosesTheSession) {
  NodeFixture f;
  // Shortened so the limit is reached within the test; at one byte per 20 ms it falls after about
  // 15 bytes.
  f.timings.session_line = 300ms;
  auto shutdown = std::make_shared<Shutdown>();
  Link link;
  net::NetResult ended;
  std::thread served([&] { ended = handle_peer(std::move(link.node_end), link.peer_addr, f.job(shutdown)); });
  ASSERT_TRUE(p2p::write_msg_mode(link.peer.get(), p2p::PeerMsg{hello_for(f, "t", 0)}, false));
  net::LineReader reader(link.peer.get());
  auto ok = p2p::read_msg(reader, net::deadline_in(5s));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->is<p2p::HelloOk>());
  const std::string line = R"({"type":"ping","nonce":1})";
  for (size_t i = 0; i < 100'000; ++i) {  // ends when the node hangs up
    // The ping is 25 characters and i % 24 never reaches the closing brace, nor is a newline ever
    // sent. The text starts over at i = 24, so the line stays unfinished however long this runs.
    if (!net::write_all(link.peer.get(), line.substr(i % (line.size() - 1), 1))) break;
    pollfd pf{link.peer.get(), POLLIN, 0};
    if (::poll(&pf, 1, 20) > 0) break;  // closed (or answered)
  }
  served.join();
  ASSERT_FALSE(ended);
  // The exact error matters: it shows that the line limit ended the session, not the read time-out
  // or a parse failure.
  EXPECT_EQ(ended.error(), net::NetError::invalid_data(std::string(p2p::kLineTooSlow)));
  NodeLock lock(*f.node);
  EXPECT_EQ(f.inner().sessions->len(), 0u);
}

}  // namespace
}  // namespace quintaros::node::test_support
