// A new block goes to every session, or, with none, to dialled peers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "node/node_fixture.h"
#include "p2p/codec.h"
#include "p2p/dialogue.h"
#include "net/line_reader.h"
#include "net/socket.h"

namespace quintaros::node::test_support {
namespace {

using namespace std::chrono_literals;

// Reads up to `count` messages and returns their wire names. A failed read or a 5 s wait gives a
// shorter list, so the caller's comparison fails rather than hangs. The reader may buffer past the
// last message, so ask for everything wanted from a descriptor in one call.
std::vector<std::string> kinds_read(int fd, size_t count) {
  net::LineReader reader(fd);
  std::vector<std::string> out;
  while (out.size() < count) {
    auto m = p2p::read_msg(reader, net::deadline_in(5s));
    if (!m) break;
    out.emplace_back(m->wire_name());
  }
  return out;
}

TEST(BlockRelay, EverySessionGetsTheInventoryThenTheBlock) {
  NodeFixture f(3);
  std::vector<net::OwnedFd> peers;
  for (int i = 0; i < 2; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    peers.emplace_back(sv[0]);
    // The two sessions differ in the last flag, yet both are expected to get the same two
    // messages.
    f.inner().sessions->insert("in:p" + std::to_string(i), net::OwnedFd(sv[1]), false, i == 1);
  }
  const auto block = f.inner().chain.blocks().back();
  {
    // The announcement is made with the node's lock held, and the lock is let go before the test
    // waits for bytes.
    NodeLock lock(*f.node);
    f.inner().announce_block(block);
  }
  for (auto& p : peers) EXPECT_EQ(kinds_read(p.get(), 2), (std::vector<std::string>{"inv_block", "block"}));
  ASSERT_TRUE(f.inner().workers->join_all_bounded(5s));
}

TEST(BlockRelay, WithoutSessionsADialledPeerIsHandedTheBlock) {
  NodeFixture f(3);
  // Already listening before the block is announced, so the node's dial can connect even if the
  // peer thread has not reached its accept.
  auto listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
  const auto addr = *net::local_addr(listener->get());
  f.inner().env = &f.env;
  f.inner().shutdown = std::make_shared<Shutdown>();
  f.inner().configured_peers = {addr.to_string()};
  const std::string genesis = f.inner().chain.genesis_hash().to_string();
  std::vector<std::string> got;
  // Plays the dialled peer: it must answer the hello before the block messages can follow. Any
  // failure returns early and leaves `got` short, which the comparison reports.
  std::thread peer([&] {
    auto conn = net::accept_for(listener->get(), 5s);
    if (!conn) return;
    net::LineReader reader(conn->fd.get());
    auto hello = p2p::read_msg(reader, net::deadline_in(5s));
    if (!hello || !hello->is<p2p::Hello>()) return;
    got.emplace_back("hello");
    p2p::HelloOk ok{p2p::WIRE_VERSION, types::NetworkId::Devnet, genesis, 0, genesis, 0, false, 0, false};
    (void)p2p::write_msg_mode(conn->fd.get(), p2p::PeerMsg{ok}, false);
    for (int i = 0; i < 2; ++i) {
      auto m = p2p::read_msg(reader, net::deadline_in(5s));
      if (!m) return;
      got.emplace_back(m->wire_name());
    }
  });
  {
    NodeLock lock(*f.node);
    f.inner().announce_block(f.inner().chain.blocks().back());
  }
  // `got` has no lock; joining first makes it readable here.
  peer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"hello", "inv_block", "block"}));
  ASSERT_TRUE(f.inner().workers->join_all_bounded(5s));
}

}  // namespace
}  // namespace quintaros::node::test_support
