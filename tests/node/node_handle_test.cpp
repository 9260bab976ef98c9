// NodeHandle::start and its switches on a node started in-process.
#include "node/node_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/socket.h>
#include <unistd.h>

#include "support/process_fixture.h"
#include "node/peers/upnp.h"
#include "support/temp_dir.h"

namespace quintaros::node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh directory and an empty environment. start() hands the node a pointer to
// `env`, so variables are set before it is called, and the handles, local to the test bodies, go
// before the fixture does.
struct Start : ::testing::Test {
  testing::TempDir dir;
  types::MapEnvironment env;

  NodeConfig config() {
    NodeConfig c;
    c.datadir = dir.path() / "node";
    c.network = types::NetworkId::Devnet;
    // Port 0 lets the system choose the P2P port, which no test here dials.
    c.listen = "127.0.0.1:0";
    c.rpc_listen = "127.0.0.1:" + std::to_string(test_support::free_port());
    return c;
  }
  std::expected<NodeHandle, NodeError> start(NodeConfig c) {
    NodeSeams s;
    s.files = &storage::Env::posix();
    s.env = &env;
    s.clock = &types::system_clock();
    // A fixed count keeps the default number of mining threads independent of the host.
    s.processors = 2;
    return NodeHandle::start(std::move(c), s);
  }
};

TEST_F(Start, ANewDirectoryHoldsItsGenesisChainAtOnce) {
  auto node = start(config());
  ASSERT_TRUE(node) << node.error().message;
  EXPECT_TRUE(fs::exists(dir.path() / "node" / "blocks.bin"));
  const auto s = node->status_snapshot();
  EXPECT_FALSE(s.loading);
  EXPECT_EQ(s.blocks, 0u);
  // Two processors and no QR_MINING_THREADS give one thread.
  EXPECT_EQ(s.mining_threads, 1u);
  // With no block in the chain, the tip reported is the genesis id itself.
  EXPECT_EQ(node->genesis_hex(), s.tip);
  ASSERT_TRUE(node->shutdown());
  EXPECT_TRUE(fs::exists(dir.path() / "node" / "peers.json"));
}

TEST_F(Start, Refusals) {
  auto pruned = config();
  pruned.prune = true;
  pruned.mobile_listen = "0.0.0.0:17888";
  auto refused = start(pruned);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "a pruned node cannot serve the light API \u2014 phones scan from genesis and the bodies are gone. Run an "
            "archive node for --mobile-listen (seeds stay full)");
  EXPECT_FALSE(fs::exists(dir.path() / "node" / "blocks.bin"));  // nothing opened

  auto bad_proxy = config();
  // The value is case-sensitive: "off" means a direct connection, while "OFF" is read as an
  // address and fails for want of a port.
  bad_proxy.proxy = "OFF";
  auto refused_proxy = start(bad_proxy);
  ASSERT_FALSE(refused_proxy);
  EXPECT_EQ(refused_proxy.error().message, "proxy must be host:port (Tor default is 127.0.0.1:9050)");

  // An empty light-client address is no gateway, so a pruned node starts.
  auto empty_mobile = config();
  empty_mobile.prune = true;
  empty_mobile.mobile_listen = "";
  auto node = start(empty_mobile);
  ASSERT_TRUE(node) << node.error().message;
  ASSERT_TRUE(node->shutdown());
}

// A network without a UPnP gateway.
struct NoGateway final : upnp::GatewayClient {
  // Atomic, so that the test can read the count whichever thread of the node runs the search.
  std::atomic<int> searches{0};
  std::expected<net::SocketAddr, std::string> discover() override {
    ++searches;
    return std::unexpected(std::string("nothing answered"));
  }
  std::expected<void, std::string> add_port_mapping(uint16_t, const net::SocketAddr&, uint32_t,
                                                    std::string_view) override {
    return {};
  }
  std::expected<net::IpAddr, std::string> external_address() override {
    return std::unexpected(std::string("none"));
  }
  void delete_port_mapping(uint16_t) override {}
};

TEST_F(Start, PortMappingKeepsAPrivateAddressPrivate) {
  struct Case {
    const char* name;
    std::optional<std::string> proxy;
    std::optional<std::string> lockdown;
    bool private_address;
  };
  // Only a proxy of "off" with lockdown unset or false allows port mapping. The lockdown value is
  // trimmed and its case ignored, so " FALSE " turns it off, but blanks alone leave it on.
  const Case cases[] = {
      {"default proxy", std::nullopt, std::nullopt, true},
      {"a proxy", "127.0.0.1:9150", std::nullopt, true},
      {"direct, lockdown on", "off", "1", true},
      {"direct, lockdown blanks", "off", "   ", true},
      {"direct, lockdown off", "off", " FALSE ", false},
      {"direct", "off", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's environment is shared by all rows; without this reset, a lockdown value would
    // carry over into the next one.
    env = types::MapEnvironment();
    if (c.lockdown) env.set("QUINTAROS_PRIVACY_LOCKDOWN", *c.lockdown);
    auto cfg = config();
    // A directory for each row, so that no node starts on the files of the one before.
    cfg.datadir = dir.path() / c.name;
    cfg.proxy = c.proxy;
    auto node = start(cfg);
    ASSERT_TRUE(node) << node.error().message;
    auto gateway = std::make_shared<NoGateway>();
    node->enable_upnp(gateway);
    if (c.private_address) {
      EXPECT_EQ(node->status_snapshot().upnp_status, "off: this node keeps its address private");
    } else {
      // The search may end after enable_upnp() returns, so the status is polled. The text in
      // brackets is the error from discover().
      EXPECT_TRUE(test_support::wait_until(
          [&] { return node->status_snapshot().upnp_status == "no UPnP router found (nothing answered)"; }, 5s));
    }
    ASSERT_TRUE(node->shutdown());
    // Counted after shutdown, so a late search would show too: a private node must not even look
    // for a router, and a direct one looks once.
    EXPECT_EQ(gateway->searches.load(), c.private_address ? 0 : 1);
  }
}

TEST_F(Start, TheLightClientGatewayAnswersOnItsAddress) {
  auto cfg = config();
  const uint16_t port = test_support::free_port();
  cfg.mobile_listen = "127.0.0.1:" + std::to_string(port);
  auto node = start(cfg);
  ASSERT_TRUE(node) << node.error().message;
  std::string reply;
  // Every attempt opens a new connection; a refused one or an empty reply is tried again until the
  // limit.
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        const int fd = test_support::connect_loopback(port);
        if (fd < 0) return false;
        const std::string req = "GET /status HTTP/1.1\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);
        // One read is kept, as the check below needs only the status line.
        if (n > 0) reply.assign(buf, static_cast<size_t>(n));
        return n > 0;
      },
      10s));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  ASSERT_TRUE(node->shutdown());
}

TEST_F(Start, MiningThreadsComeFromTheEnvironment) {
  // A leading plus sign is accepted, and 3 stands although the node is told of two processors.
  env.set("QR_MINING_THREADS", "+3");
  auto node = start(config());
  ASSERT_TRUE(node);
  EXPECT_EQ(node->status_snapshot().mining_threads, 3u);
  ASSERT_TRUE(node->shutdown());
}

}  // namespace
}  // namespace quintaros::node
