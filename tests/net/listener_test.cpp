// Binding a listener to the first address that takes it, and the accept loop's hooks.
#include "net/listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "net/loopback.h"

namespace quintaros::net {
namespace {

using namespace std::chrono_literals;
using testing::loopback;

TEST(BindFirst, TakesTheFirstAddressThatBindsElseTheLastFailure) {
  auto taken = tcp_listen(loopback());
  ASSERT_TRUE(taken);
  // `taken` stays open until the test ends, so this port is in use for both the two-address and
  // the one-address bind below.
  const SocketAddr busy = *local_addr(taken->get());
  const NetError none = NetError::other("none");

  // loopback() asks for port 0, which lets the system pick a free one, so a success here can only
  // come from moving on past the busy address.
  const std::vector<SocketAddr> busy_then_free = {busy, loopback()};
  auto l = bind_first(busy_then_free, BindOptions{}, none);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_NE(local_addr(l->get())->port(), busy.port());

  const std::vector<SocketAddr> only_busy = {busy};
  auto refused = bind_first(only_busy, BindOptions{}, none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_error, EADDRINUSE);

  // With no address tried there is no failure to report, so the caller's fallback comes back
  // unchanged.
  auto empty = bind_first({}, BindOptions{}, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), none);
}

TEST(BindSocket, OptionsShapeTheListener) {
  BindOptions bound_only;
  bound_only.listen = false;
  auto held = bind_socket(loopback(), bound_only);
  ASSERT_TRUE(held);
  // The port is held, but nothing is accepted until listen.
  auto early = tcp_connect(*local_addr(held->get()), 2s);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, NetError::Kind::ConnectionRefused);

  BindOptions nonblocking;
  nonblocking.nonblocking = true;
  auto l = bind_socket(loopback(), nonblocking);
  ASSERT_TRUE(l);
  EXPECT_NE(::fcntl(l->get(), F_GETFL) & O_NONBLOCK, 0);
  auto plain = tcp_listen(loopback());
  ASSERT_TRUE(plain);
  EXPECT_EQ(::fcntl(plain->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(BindPassive, AnEmptyHostIsEveryAddressAndResolverFailuresAreNotFound) {
  auto any = bind_passive("", "0", BindOptions{}, NetError::other("none"));
  ASSERT_TRUE(any) << any.error().message;
  const auto where = local_addr(any->get());
  ASSERT_TRUE(where);
  // Which family's wildcard comes first depends on the resolver and on the host having IPv6, so
  // either passes.
  EXPECT_TRUE(where->ip() == IpAddr::v4_of(0, 0, 0, 0) || where->ip() == *IpAddr::parse("::")) << where->to_string();

  // The host is a literal address, so only the service name can make the resolver fail.
  auto bad = bind_passive("127.0.0.1", "no-such-service-here", BindOptions{}, NetError::other("none"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, NetError::Kind::NotFound);
  EXPECT_FALSE(bad.error().message.empty());
}

TEST(AcceptLoop, HandsOverEachConnectionAndEndsOnAStop) {
  auto l = tcp_listen(loopback());
  ASSERT_TRUE(l);
  const SocketAddr where = *local_addr(l->get());
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<SocketAddr> peers;
  std::thread loop([&] {
    run_accept_loop(l->get(), {.wait = 20ms,
                               .stopped = [&] { return stop.load(); },
                               .on_accept =
                                   [&](Accepted conn) {
                                     EXPECT_EQ(::fcntl(conn.fd.get(), F_GETFL) & O_NONBLOCK, 0);
                                     std::lock_guard g(lock);
                                     peers.push_back(conn.peer);
                                   },
                               .on_error = [](const NetError& e) {
                                 ADD_FAILURE() << e.message;
                                 // True ends the loop, so an unexpected error is reported once
                                 // instead of over and over.
                                 return true;
                               }});
  });
  // A connect can complete in the kernel's accept queue before the loop takes it. Connecting one
  // after the other fixes the order of peers checked at the end.
  auto a = tcp_connect(where, 2s);
  auto b = tcp_connect(where, 2s);
  ASSERT_TRUE(a && b);
  // Polls for up to 200 × 10 ms, about 2 s. The lock is dropped before each sleep so the accept
  // hook can record a peer; stopping before both are in could leave one unaccepted.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(lock);
      if (peers.size() == 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  loop.join();  // within one wait of the stop
  // The loop thread has ended, so `peers` is read without the lock.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], *local_addr(a->get()));
  EXPECT_EQ(peers[1], *local_addr(b->get()));
}

TEST(AcceptLoop, AFailedAcceptGoesToTheErrorHook) {
  // A socket that is bound but not listening: every accept fails at once.
  auto held = tcp_bind(loopback());
  ASSERT_TRUE(held);
  int errors = 0;
  run_accept_loop(held->get(), {.wait = 20ms,
                                .stopped = [] { return false; },
                                .on_accept = [](Accepted) { ADD_FAILURE() << "nothing to accept"; },
                                .on_error = [&](const NetError& e) {
                                  EXPECT_EQ(e.os_error, EINVAL);
                                  // The hook answers false, false, then true: the loop goes on
                                  // after the first two failures and ends at the third. `stopped`
                                  // stays false, which leaves this as the way out.
                                  return ++errors == 3;
                                }});
  EXPECT_EQ(errors, 3);
}

}  // namespace
}  // namespace quintaros::net
