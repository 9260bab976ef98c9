// The light-client gateway of a real daemon, and its refusal on a pruned node.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/process_fixture.h"
#include "support/temp_dir.h"

namespace quintaros::node::test_support {
namespace {

// Returns an empty string both when the connection fails and when no answer comes, so a caller can
// simply retry. The loop reads until the gateway closes, which it does after one answer.
std::string http_get(uint16_t port, const std::string& path) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "";
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(MobileProcess, TheDaemonServesTheGatewayBesideRpc) {
  testing::TempDir work;
  const uint16_t port = free_port();
  DaemonProcess node(work.path() / "node", {"--mobile-listen", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  std::string reply;
  // A ready RPC port does not mean the gateway is listening yet, so the request is repeated until
  // a reply arrives.
  ASSERT_TRUE(wait_until([&] { return !(reply = http_get(port, "/status")).empty(); }, 10s)) << node.log();
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  // The body starts 4 bytes after the blank line is found. Parsing without exceptions lets a
  // malformed body fail the next check with the reply printed.
  const auto body = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << reply;
  EXPECT_EQ(body["id"], 1);
  EXPECT_EQ(body["result"]["tip"], node.call("status")["tip"]);
  // The daemon is stopped before the log is searched, since the shutdown message is written while
  // it stops.
  EXPECT_EQ(node.stop(), 0);
  EXPECT_TRUE(node.log_contains("mobile API listening on 127.0.0.1:" + std::to_string(port))) << node.log();
  EXPECT_TRUE(node.log_contains("node shutdown completed"));
}

TEST(MobileProcess, APrunedNodeRefusesTheGateway) {
  testing::TempDir work;
  DaemonProcess node(work.path() / "node", {"--prune", "--mobile-listen", "127.0.0.1:1"});
  // The daemon has to end by itself; stop is called afterwards to collect the exit code, which is
  // 1 for the refusal.
  ASSERT_TRUE(wait_until([&] { return !node.running(); }, 30s));
  EXPECT_EQ(node.stop(), 1);
  EXPECT_TRUE(node.log_contains("a pruned node cannot serve the light API \u2014 phones scan from genesis and the bodies "
                                "are gone. Run an archive node for --mobile-listen (seeds stay full)"))
      << node.log();
}

}  // namespace
}  // namespace quintaros::node::test_support
