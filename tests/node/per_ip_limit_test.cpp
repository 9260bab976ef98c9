// The inbound limit of four connections per address, seen from a non-loopback source:
// a network namespace of the test's own, joined to this one by a veth pair on private
// addresses. Needs root and a working `ip netns`; skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/process_fixture.h"
#include "support/temp_dir.h"
#include "support/pace.h"

namespace quintaros::node::test_support {
namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A namespace "qr<pid>" holding 10.213.<n>.2, its veth peer 10.213.<n>.1 here.
struct Namespace {
  Namespace() {
    const int n = static_cast<int>(::getpid() % 200) + 20;
    name = "qr" + std::to_string(::getpid());
    host = "10.213." + std::to_string(n) + ".1";
    inner = "10.213." + std::to_string(n) + ".2";
    const std::string veth = "qv" + std::to_string(::getpid());
    ok = ::geteuid() == 0 && run("ip netns add " + name) && run("ip link add " + veth + "a type veth peer name " + veth + "b") &&
         run("ip link set " + veth + "b netns " + name) && run("ip addr add " + host + "/30 dev " + veth + "a") &&
         run("ip link set " + veth + "a up") &&
         run("ip netns exec " + name + " ip addr add " + inner + "/30 dev " + veth + "b") &&
         run("ip netns exec " + name + " ip link set " + veth + "b up") &&
         run("ip netns exec " + name + " ip link set lo up");
    veth_host = veth + "a";
  }
  ~Namespace() {
    run("ip link del " + veth_host);
    run("ip netns del " + name);
  }
  std::string name, host, inner, veth_host;
  bool ok = false;
};

// Connects from inside the namespace (a thread of its own joins it).
std::vector<int> connect_from(const Namespace& ns, uint16_t port, int count) {
  std::vector<int> fds;
  std::thread t([&] {
    const int nsfd = ::open(("/var/run/netns/" + ns.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
    ::close(nsfd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ns.host.c_str(), &a.sin_addr);
    // The listener may open after the RPC port, and a new link may not pass packets at
    // once: each connection is retried for a while before it counts as refused.
    quintaros::testing::PacedDeadline deadline(std::chrono::seconds(10));
    for (int i = 0; i < count; ++i) {
      int fd = -1;
      while (true) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        ::close(fd);
        fd = -1;
        if (deadline.passed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (fd < 0) continue;
      fds.push_back(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));  // accepted in order
    }
  });
  t.join();
  return fds;
}

bool closed_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, 0) <= 0;
}

TEST(PerIpLimit, AFifthConnectionFromOneAddressIsClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Namespace ns;
  if (!ns.ok) GTEST_SKIP() << "ip netns is not available";
  testing::TempDir work;
  const uint16_t port = free_port();
  DaemonProcess node(work.path() / "n", {"--listen", ns.host + ":" + std::to_string(port)},
                     {{"QUINTAROS_LOG", "info,quintaros_node=debug"}});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  auto fds = connect_from(ns, port, 5);
  ASSERT_EQ(fds.size(), 5u);
  EXPECT_TRUE(closed_within(fds[4], static_cast<int>(quintaros::testing::paced(3000ms).count())));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(closed_within(fds[i], 200)) << i;
  EXPECT_TRUE(wait_until([&] { return node.log_contains(ns.inner + ": 4 connections already open, dropping"); }, 5s));
  // One of the four ends: the address may connect again.
  ::close(fds[0]);
  fds.erase(fds.begin());
  std::this_thread::sleep_for(500ms);
  auto again = connect_from(ns, port, 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(closed_within(again[0], 500));
  for (int fd : fds) ::close(fd);
  for (int fd : again) ::close(fd);
  EXPECT_EQ(node.stop(), 0);
}

// The light-client gateway keeps at most four connections in hand per address, so a
// few slow clients cannot fill its workers and queue; loopback is not counted.
TEST(PerIpLimit, TheGatewayHoldsAtMostFourConnectionsFromOneAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Namespace ns;
  if (!ns.ok) GTEST_SKIP() << "ip netns is not available";
  testing::TempDir work;
  const uint16_t port = free_port();
  DaemonProcess node(work.path() / "n", {"--mobile-listen", ns.host + ":" + std::to_string(port)},
                     {{"QUINTAROS_LOG", "info,quintaros_node::mobile=debug"}});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  // Five that send nothing: each would hold a worker until its header deadline (5 s).
  auto fds = connect_from(ns, port, 5);
  ASSERT_EQ(fds.size(), 5u);
  EXPECT_TRUE(closed_within(fds[4], 3000));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(closed_within(fds[i], 100)) << i;
  EXPECT_TRUE(wait_until(
      [&] { return node.log_contains("mobile client: " + ns.inner + ": 4 connections already in hand, closing"); }, 5s));
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(node.stop(), 0);
}

}  // namespace
}  // namespace quintaros::node::test_support
