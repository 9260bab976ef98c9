/*
 * Exercises the two halves of stopping a node: a one-time request that wakes waiters and cuts
 * tracked sockets, and a pool of threads joined within a time limit. Socket tests hold a guard
 * from track_socket while the request arrives before, during or after registration. Pool tests
 * cover threads that finish, hang or throw, and show that joining closes the pool to new tasks.
 * Several tests race real threads, so their waits are bounded.
 */
#include "node/shutdown.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "node/workers.h"

namespace quintaros::node {
namespace {

using namespace std::chrono_literals;

// Two connected local sockets: the tests track end a and watch the effect from either end. The
// destructor closes both, so a pair must not be copied; the racing test keeps its pairs behind
// pointers for that reason.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    ::close(a);
    ::close(b);
  }
};

TEST(Shutdown, WaitAfterTheRequestReturnsAtOnce) {
  Shutdown s;
  // False means that the period ran out without a request, true that one was made.
  EXPECT_FALSE(s.wait_timeout(1ms));
  s.request();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.wait_timeout(3600s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A request racing a waiter that has just tested the flag must still wake it: a long
// period left to run out would carry the node past its shutdown deadline.
TEST(Shutdown, NoWaiterSleepsThroughARequest) {
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_shared<Shutdown>();
    auto woke = std::async(std::launch::async, [s] { return s->wait_timeout(3600s); });
    // Yielding in every third round varies whether the request comes before or after the waiter
    // has gone to sleep.
    if (i % 3 == 0) std::this_thread::yield();
    s->request();
    ASSERT_EQ(woke.wait_for(5s), std::future_status::ready) << "round " << i;
    EXPECT_TRUE(woke.get());
  }
}

TEST(Shutdown, TrackedSocketIsCutByTheRequest) {
  SocketPair pair;
  auto s = std::make_shared<Shutdown>();
  auto guard = Shutdown::track_socket(s, pair.a);
  ASSERT_TRUE(guard);
  EXPECT_EQ(s->pending_count(), 1u);
  auto read = std::async(std::launch::async, [&] {
    char c;
    return ::recv(pair.a, &c, 1, 0);
  });
  // The reader must still be waiting here, otherwise its later return would say nothing about the
  // request.
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  s->request();
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
  // Zero bytes is the end of the stream: the socket was shut down under the blocked read, while
  // its descriptor stays with the pair.
  EXPECT_EQ(read.get(), 0);
  // The request itself clears the registration, as the guard is still alive at this point.
  EXPECT_EQ(s->pending_count(), 0u);
}

TEST(Shutdown, TrackingAfterTheRequestIsRefusedAndShutsTheSocket) {
  SocketPair pair;
  auto s = std::make_shared<Shutdown>();
  s->request();
  auto guard = Shutdown::track_socket(s, pair.a);
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().message, "node shutdown requested");
  EXPECT_EQ(guard.error().kind, NodeError::Kind::ShutdownRequested);
  char c;
  EXPECT_EQ(::recv(pair.b, &c, 1, 0), 0);  // the peer sees the end
}

TEST(Shutdown, DroppedGuardLeavesTheCallersSocketOpen) {
  SocketPair pair;
  auto s = std::make_shared<Shutdown>();
  {
    auto guard = Shutdown::track_socket(s, pair.a);
    ASSERT_TRUE(guard);
  }
  EXPECT_EQ(s->pending_count(), 0u);
  s->request();  // nothing registered any more: the socket is not touched
  EXPECT_EQ(::send(pair.a, "x", 1, MSG_NOSIGNAL), 1);
  char c = 0;
  EXPECT_EQ(::recv(pair.b, &c, 1, 0), 1);
}

TEST(Shutdown, RegistrationsRacingTheRequestNeverOutliveIt) {
  for (int round = 0; round < 50; ++round) {
    auto s = std::make_shared<Shutdown>();
    // Declared before the futures and so destroyed after them: futures from std::async wait for
    // their threads, and no socket closes while one still uses it.
    std::vector<std::unique_ptr<SocketPair>> pairs;
    for (int i = 0; i < 8; ++i) pairs.push_back(std::make_unique<SocketPair>());
    std::vector<std::future<bool>> regs;
    for (auto& p : pairs)
      regs.push_back(std::async(std::launch::async, [s, fd = p->a] {
        auto g = Shutdown::track_socket(s, fd);
        if (!g) return false;
        std::this_thread::sleep_for(1ms);
        return true;
      }));
    s->request();
    // Either outcome is right, depending on who came first, so the values are dropped and the
    // calls only wait for the threads.
    for (auto& r : regs) r.get();
    EXPECT_EQ(s->pending_count(), 0u);
  }
}

TEST(Workers, TasksHandedOverAfterJoiningBeganNeverRun) {
  Workers w;
  // Joining an empty pool succeeds and still closes it for good, which is why the spawn below is
  // refused.
  ASSERT_TRUE(w.join_all_bounded(1s));
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(w.spawn([captured, &ran] { ran = true; }));
  // A count of one shows that the refused task was destroyed along with its copy of the pointer,
  // not kept in a queue.
  EXPECT_EQ(captured.use_count(), 1);  // released at once
  EXPECT_FALSE(ran);
}

TEST(Workers, BoundedJoinReportsWorkersThatIgnoreTheStop) {
  Workers w;
  std::promise<void> release;
  auto gate = release.get_future().share();
  ASSERT_TRUE(w.spawn([gate] { gate.wait(); }));
  // This one ends at once, so the error must count 1 worker and not 2.
  ASSERT_TRUE(w.spawn([] {}));
  const auto t0 = std::chrono::steady_clock::now();
  auto joined = w.join_all_bounded(150ms, 5ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message, "node shutdown timed out with 1 workers running");
  EXPECT_EQ(joined.error().kind, NodeError::Kind::TimedOut);
  EXPECT_GE(took, 150ms);
  release.set_value();
  // Workers that outlast a timed-out join stay registered, so a second join can still collect them
  // once they are released.
  EXPECT_TRUE(w.join_all_bounded(5s, 5ms));
}

TEST(Workers, AbnormalEndFailsTheJoinOnlyWhileStillRegistered) {
  {
    Workers w;
    std::promise<void> started;
    ASSERT_TRUE(w.spawn([&] {
      started.set_value();
      throw std::runtime_error("boom");
    }));
    started.get_future().wait();
    // Gives the thread time to finish throwing. Nothing reaps it in between, so the join finds its
    // failure.
    std::this_thread::sleep_for(20ms);
    auto joined = w.join_all_bounded(1s, 5ms);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, "node worker panicked during shutdown");
  }
  {
    Workers w;
    ASSERT_TRUE(w.spawn([] { throw std::runtime_error("early"); }));
    // Waits up to 200 times 5 ms for the failed thread to be reaped. Once it is gone from the
    // pool, its exception no longer affects the join.
    for (int i = 0; i < 200 && w.running() > 0; ++i) {
      std::this_thread::sleep_for(5ms);
      w.reap_finished();
    }
    EXPECT_EQ(w.running(), 0u);
    EXPECT_TRUE(w.join_all_bounded(1s, 5ms));
  }
}

TEST(Workers, SpawnReapsFinishedThreads) {
  Workers w;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.spawn([] {}));
  for (int i = 0; i < 200 && w.running() > 0; ++i) {
    std::this_thread::sleep_for(5ms);
    w.reap_finished();
  }
  EXPECT_EQ(w.running(), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.join_all_bounded(15s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // no thread: no sleep
}

}  // namespace
}  // namespace quintaros::node
