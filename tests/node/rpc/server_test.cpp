// The RPC server over a real loopback socket: its connections wait as long as the job
// the server was spawned with says, not the production defaults, and read any bytes.
#include "node/rpc/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/socket.h"
#include "node/node_fixture.h"
#include "support/lossy_utf8_cases.h"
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

// The RPC server of a fixture's node on a free loopback port (none when it cannot bind).
struct Served {
  explicit Served(const test_support::NodeFixture& f) {
    auto listener = bind_rpc_address("127.0.0.1:0");
    if (!listener) return;
    const auto bound = net::local_addr(listener->get());
    if (!bound) return;
    port = bound->port();
    spawn_rpc(RpcBinding{std::move(*listener), std::nullopt}, bound->to_string(), f.job(shutdown, workers));
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  // The threads use the fixture: they end before it does, also when a test stops early.
  ~Served() {
    if (!stopped) (void)stop();
  }

  // Whether every thread of the server ended in time.
  bool stop() {
    stopped = true;
    shutdown->request();
    return workers->join_all_bounded(10s).has_value();
  }

  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
  std::shared_ptr<Workers> workers = std::make_shared<Workers>();
  std::optional<uint16_t> port;
  bool stopped = false;
};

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
    Served server(f);
    ASSERT_TRUE(server.port) << c.what;

    const int fd = test_support::connect_loopback(*server.port);
    ASSERT_GE(fd, 0) << c.what;
    if (!c.sent.empty()) {
      ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), ssize_t(c.sent.size())) << c.what;
    }
    // Every default wait is 10 s or more: a close before that is the shortened one.
    EXPECT_TRUE(closed_within(fd, 2s, 9s)) << c.what;
    ::close(fd);
    EXPECT_TRUE(server.stop()) << c.what;
  }
}

// A request line's bytes are read as UTF-8 with each maximal ill-formed subpart replaced
// by one U+FFFD: the id comes back as the server read it.
TEST(RpcServer, ReadsEachIllFormedSubpartOfALineAsOneReplacementCharacter) {
  test_support::NodeFixture f;
  Served server(f);
  ASSERT_TRUE(server.port);
  const int fd = test_support::connect_loopback(*server.port);
  ASSERT_GE(fd, 0);
  for (const auto& c : quintaros::testing::lossy_utf8_cases()) {
    SCOPED_TRACE(c.name);
    const std::string reply = test_support::rpc_exchange(fd, R"({"method":"no_such_method","id":")" + c.in + "\"}\n");
    const auto res = nlohmann::json::parse(reply, nullptr, false);
    ASSERT_TRUE(res.is_object()) << reply;
    EXPECT_EQ(res["id"], c.out);
  }
  ::close(fd);
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace quintaros::node::rpc
