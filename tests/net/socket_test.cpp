// The socket helper on loopback: addresses, listen/accept/connect, time-outs, writes to a
// peer that is gone, and a connect cut by a shutdown from another thread.
#include "net/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "net/loopback.h"

namespace quintaros::net {
namespace {

using namespace std::chrono_literals;
using net::testing::BlackHole;
using net::testing::loopback;

// Every accepted literal is printed back, so the table checks parsing and printing together:
// "[2a00:0:0::5]:4000" returns as "[2a00::5]:4000", while 65536, one past the largest 16-bit port,
// must be refused.
TEST(SocketAddr, ParsesAndPrintsLiterals) {
  struct Case {
    std::string text;
    std::string printed;  // empty: refused
  };
  const Case cases[] = {
      {"1.2.3.4:80", "1.2.3.4:80"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:17891", "[::1]:17891"},
      {"[2a00:0:0::5]:4000", "[2a00::5]:4000"},
      {"[::ffff:192.168.0.1]:80", "[::ffff:192.168.0.1]:80"},
      {"1.2.3.4:65536", ""},
      {"01.2.3.4:80", ""},  // no leading zeros
      {"1.2.3:80", ""},
      {"1.2.3.4", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+80", ""},
      {"::1:80", ""},       // IPv6 needs brackets
      {"[::1]80", ""},
      {"localhost:80", ""},
      {" 1.2.3.4:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = SocketAddr::parse(c.text);
    if (c.printed.empty()) {
      EXPECT_FALSE(a.has_value());
    } else {
      // A failed ASSERT returns from the whole test, which keeps the next line from dereferencing
      // an empty optional but also skips the remaining cases.
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->to_string(), c.printed);
    }
  }
}

TEST(Socket, ListenAcceptConnectAndWrite) {
  auto l = tcp_listen(loopback());
  ASSERT_TRUE(l) << l.error().message;
  // The bound address is read back from the descriptor, because the connect below needs the port
  // the listener really holds.
  auto where = local_addr(l->get());
  ASSERT_TRUE(where);
  EXPECT_NE(where->port(), 0);

  auto c = tcp_connect(*where, 2s);
  ASSERT_TRUE(c) << c.error().message;
  // One thread is enough here: the kernel completes the handshake and queues the connection before
  // accept is called.
  auto a = accept_for(l->get(), 2s);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->peer, *local_addr(c->get()));
  EXPECT_EQ(*peer_addr(c->get()), *where);

  ASSERT_TRUE(set_nodelay(c->get(), true));
  ASSERT_TRUE(write_all(c->get(), "ping\n"));
  EXPECT_EQ(net::testing::read_exactly(a->fd.get(), 5), "ping\n");
}

TEST(Socket, AcceptTimesOutWithoutAConnection) {
  auto l = tcp_listen(loopback());
  ASSERT_TRUE(l);
  auto a = accept_for(l->get(), 50ms);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, NetError::Kind::TimedOut);
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
  auto l = tcp_listen(loopback());
  ASSERT_TRUE(l);
  // The address has to be copied before the reset, since a closed descriptor can no longer be
  // asked for it. With the listener gone, loopback refuses the connect at once, well inside the 2s
  // limit.
  SocketAddr where = *local_addr(l->get());
  l->reset();
  auto c = tcp_connect(where, 2s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, NetError::Kind::ConnectionRefused);
  EXPECT_EQ(c.error().message, "Connection refused (os error 111)");
}

TEST(Socket, ConnectToABlackHoleTimesOut) {
  BlackHole hole;
  auto start = std::chrono::steady_clock::now();
  auto c = tcp_connect(hole.addr(), 150ms);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, NetError::Kind::TimedOut);
  // Only a lower bound is checked, so a slow machine cannot fail the test, while a connect that
  // gives up early does.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// What a stop does to a dial in progress: the connect fails at once instead of waiting
// for its time-out, and never passes as connected.
TEST(Socket, ShutdownFromAnotherThreadCutsAConnect) {
  BlackHole hole;
  // With 0ms the socket is shut down on this thread before connecting; with 100ms the cutter does
  // it while the connect is waiting.
  for (auto delay : {0ms, 100ms}) {
    SCOPED_TRACE(delay.count());
    auto fd = tcp_socket(AF_INET);
    ASSERT_TRUE(fd);
    if (delay == 0ms) shutdown_both(fd->get());  // cut before the connect starts
    std::thread cutter([&] {
      if (delay == 0ms) return;
      std::this_thread::sleep_for(delay);
      shutdown_both(fd->get());
    });
    auto start = std::chrono::steady_clock::now();
    auto r = connect_with_timeout(fd->get(), hole.addr(), 10s);
    // The join comes before the checks and before fd leaves scope: the cutter holds fd by
    // reference, and destroying a joinable thread would terminate the process.
    cutter.join();
    EXPECT_FALSE(r);
    // 5s lies between the latest cut at 100ms and the 10s time-out, so passing shows that the
    // connect did not wait out its limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// Without MSG_NOSIGNAL the second write would raise SIGPIPE and end this test binary.
TEST(Socket, WriteToAPeerThatHungUpFailsWithoutASignal) {
  auto l = tcp_listen(loopback());
  ASSERT_TRUE(l);
  auto c = tcp_connect(*local_addr(l->get()), 2s);
  ASSERT_TRUE(c);
  {
    auto a = accept_for(l->get(), 2s);
    ASSERT_TRUE(a);
  }  // the peer closes
  std::string chunk(65536, 'x');
  NetResult r;
  // The first write may still succeed, because the kernel only buffers it before the peer's reset
  // arrives. The loop therefore repeats, up to 64 times 64 KiB, and stops at the first error.
  for (int i = 0; i < 64 && r; ++i) r = write_all(c->get(), chunk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().kind == NetError::Kind::BrokenPipe || r.error().kind == NetError::Kind::ConnectionReset)
      << r.error().message;
}

TEST(Socket, WriteTimeOutIsATimeOut) {
  auto l = tcp_listen(loopback());
  ASSERT_TRUE(l);
  auto c = tcp_connect(*local_addr(l->get()), 2s);
  ASSERT_TRUE(c);
  // The accepted socket must stay in scope: closing it would turn the expected time-out into a
  // hang-up error.
  auto a = accept_for(l->get(), 2s);  // never reads
  ASSERT_TRUE(a);
  ASSERT_TRUE(set_write_timeout(c->get(), 50ms));
  std::string chunk(1 << 20, 'x');
  NetResult r;
  // Writes succeed until the socket buffers on both sides are full, then one blocks past 50ms. The
  // 256 MiB total caps the loop.
  for (int i = 0; i < 256 && r; ++i) r = write_all(c->get(), chunk);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetError::Kind::TimedOut);
}

TEST(Socket, ResolvesLiterals) {
  for (auto [host, printed] : {std::pair{"127.0.0.1", "127.0.0.1:80"}, std::pair{"::1", "[::1]:80"}}) {
    auto r = resolve(host, 80);
    ASSERT_TRUE(r) << r.error().message;
    // Exactly one result is required, so a duplicated address fails just as an empty list does,
    // and the index below stays in range.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].to_string(), printed);
  }
}

}  // namespace
}  // namespace quintaros::net
