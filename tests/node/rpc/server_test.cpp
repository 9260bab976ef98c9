// The RPC server over a real loopback socket: its connections wait as long as the job
// the server was spawned with says, not the production defaults.
#include "node/rpc/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "net/socket.h"
#include "node/node_fixture.h"
#include "support/pace.h"
#include "support/process_fixture.h"

namespace quintaros::node::rpc {
namespace {

using namespace std::chrono_literals;

// True when the server closes `fd` within `limit` of the machine's pace, and within
// `ceiling` of wall time whatever the pace: past it a default wait may have run out
// instead of the shortened one. What the server sends first is skipped.
bool closed_within(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds ceiling) {
  quintaros::testing::PacedDeadline end(limit);
  const auto hard_end = std::chrono::steady_clock::now() + ceiling;
  char buf[256];
  while (!end.passed() && std::chrono::steady_clock::now() < hard_end) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 50) < 0) return false;
    if ((pf.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(RpcServer, AConnectionWaitsAsLongAsTheServersJobSays) {
  struct Case {
    const char* what;
    void (*shorten)(Timings&);
    std::string sent;
  };
  const Case cases[] = {
      {"no first byte", [](Timings& t) { t.rpc_idle = 200ms; }, ""},
      {"a line never finished", [](Timings& t) { t.rpc_frame = 200ms; }, R"({"method":"banner")"},
  };
  for (const auto& c : cases) {
    test_support::NodeFixture f;
    c.shorten(f.timings);
    auto listener = bind_rpc_address("127.0.0.1:0");
    ASSERT_TRUE(listener) << c.what;
    const auto bound = net::local_addr(listener->get());
    ASSERT_TRUE(bound) << c.what;
    auto shutdown = std::make_shared<Shutdown>();
    auto workers = std::make_shared<Workers>();
    spawn_rpc(RpcBinding{std::move(*listener), std::nullopt}, bound->to_string(), f.job(shutdown, workers));

    const int fd = test_support::connect_loopback(bound->port());
    ASSERT_GE(fd, 0) << c.what;
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size())) << c.what;
    }
    // Every default wait is 10 s or more: a close before that is the shortened one.
    EXPECT_TRUE(closed_within(fd, 2s, 9s)) << c.what;
    ::close(fd);
    shutdown->request();
    EXPECT_TRUE(workers->join_all_bounded(10s)) << c.what;
  }
}

}  // namespace
}  // namespace quintaros::node::rpc
