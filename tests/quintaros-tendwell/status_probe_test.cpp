// The status probe against scripted RPC servers on loopback (each reply it must accept
// and each failure text) and against a real devnet node.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/process_fixture.h"
#include "quintaros-tendwell/tendwell_fixture.h"

namespace quintaros::tendwell_app::test {
namespace {

// Runs the tool's status subcommand as a child process and compares its exit code, stdout and
// stderr with fixed expectations. Most cases talk to a ScriptedServer, whose thread takes one
// connection, reads up to a newline and sends a canned reply; the test reads the captured request
// back only after that thread has been joined. result_line and with_genesis build those replies
// around the devnet genesis, which the probe checks before it reports any figures. The last test
// starts a real daemon and compares the probe's figures with the node's own answer.
constexpr std::string_view kDevnetGenesis = "fd82ac4e432632752a7aa45c6726de7c47a0479335a6441577c9e32d56c884c5";
constexpr std::string_view kRequest = "{\"method\":\"status\",\"params\":{},\"id\":1}\n";

// One connection: reads the request line, then answers with `reply` (when `close_after`,
// closes at once; otherwise holds the connection until stopped).
class ScriptedServer {
 public:
  // Leaves sin_port at zero so that the kernel picks a free port, which getsockname then reads
  // back for address(). The socket is already listening when the constructor returns, so a client
  // may connect before the thread reaches accept; the connection waits in the backlog.
  ScriptedServer(std::string reply, bool close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, reply = std::move(reply), close_after] {
      pollfd p{fd_, POLLIN, 0};
      // Polls in 50 ms slices so that stop_ is noticed even when no client ever connects. A
      // blocking accept here would hang the join in the destructor.
      while (!stop_ && ::poll(&p, 1, 50) == 0) {
      }
      if (stop_) return;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[256];
      // TCP may deliver the line in pieces, so reading goes on until a newline has arrived or the
      // peer closes or fails.
      while (got.find('\n') == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      request_ = got;
      // send may take only part of a large reply, hence the loop. MSG_NOSIGNAL turns a client that
      // has already hung up into an error return instead of a SIGPIPE, which would kill the test
      // process.
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      while (!close_after && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::close(c);
    });
  }
  // The thread uses fd_ until it ends, so the order is stop, join, close.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  // Call this after the tool has exited: setting stop_ earlier can end the thread before it
  // accepts anything, which leaves the request empty. The finished thread is replaced by one that
  // does nothing because the destructor joins again, and joining a thread that is not joinable
  // throws.
  std::string request() {
    stop_ = true;
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Needs no lock: the server thread writes it once, and request() reads it after the join.
  std::string request_;
  std::thread thread_;
};

std::string result_line(const std::string& result) { return fmt::format("{{\"result\":{},\"error\":null,\"id\":1}}\n", result); }
// `fields` is raw JSON members without a leading comma, so "\"blocks\":1" becomes
// {"genesis":"fd82...","blocks":1} inside the result.
std::string with_genesis(const std::string& fields) {
  return result_line(fmt::format("{{\"genesis\":\"{}\"{}}}", kDevnetGenesis, fields.empty() ? "" : "," + fields));
}

class StatusProbe : public ToolTest {};

TEST_F(StatusProbe, AcceptedRepliesPrintTheirFields) {
  struct Case {
    std::string name;
    std::string reply;
    std::string text;  // "{}" stands for the address
    std::string json;
  };
  // `blocks` is a count, so the tip is one less: 1235 blocks give tip 1234, and a best peer at
  // 1240 is 6 ahead. A best peer of 40 against tip 42 gives a lag of 0, not -2. A figure the reply
  // lacks is null in the JSON and has no line in the text, and a `loading` that is the string
  // "yes" counts as false.
  const std::vector<Case> cases = {
      {"blocks 1 is tip 0; peers as an array", with_genesis("\"blocks\":1,\"peers\":[\"a\",\"b\",\"c\"],\"loading\":\"yes\""),
       "node at {} \u00b7 devnet \u00b7 genesis matches this build\n  tip        0\n  peers      3\n",
       "{\n  \"network\": \"devnet\",\n  \"tip_height\": 0,\n  \"best_peer_height\": null,\n  \"peers\": 3,\n  \"loading\": "
       "false,\n  \"lag\": null\n}\n"},
      {"tip_height when blocks is not an integer", with_genesis("\"blocks\":-3,\"tip_height\":42,\"best_peer_height\":40,\"peers\":0,\"loading\":true"),
       "node at {} \u00b7 devnet \u00b7 genesis matches this build\n  tip        42\n  best peer  40 (0 behind)\n  peers      0  "
       "\u2014 mining alone risks a private fork\n  loading    still verifying its saved chain\n",
       "{\n  \"network\": \"devnet\",\n  \"tip_height\": 42,\n  \"best_peer_height\": 40,\n  \"peers\": 0,\n  \"loading\": "
       "true,\n  \"lag\": 0\n}\n"},
      {"a peer ahead", with_genesis("\"blocks\":1235,\"best_peer_height\":1240,\"peers\":8") + "trailing lines are not read\n",
       "node at {} \u00b7 devnet \u00b7 genesis matches this build\n  tip        1234\n  best peer  1240 (6 behind)\n  peers      8\n",
       "{\n  \"network\": \"devnet\",\n  \"tip_height\": 1234,\n  \"best_peer_height\": 1240,\n  \"peers\": 8,\n  \"loading\": "
       "false,\n  \"lag\": 6\n}\n"},
      {"a load that has counted its blocks", with_genesis("\"blocks\":1200,\"load_total\":5000,\"loading\":true"),
       "node at {} \u00b7 devnet \u00b7 genesis matches this build\n  tip        1199\n  loading    still verifying its saved "
       "chain (1200 of 5000 blocks)\n",
       "{\n  \"network\": \"devnet\",\n  \"tip_height\": 1199,\n  \"best_peer_height\": null,\n  \"peers\": null,\n  "
       "\"loading\": true,\n  \"lag\": null\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool json : {false, true}) {
      // A server answers a single connection, so the text run and the JSON run each need their
      // own.
      ScriptedServer server(c.reply, true);
      std::vector<std::string> args = {"--network", "devnet", "status", "--rpc", server.address()};
      if (json) args.push_back("--json");
      const auto o = tool(args);
      EXPECT_EQ(o.status, 0) << o.err;
      std::string expected = json ? c.json : c.text;
      // Only the text form holds the address. The JSON form is compared as it stands, and replace
      // would throw if "{}" were not found.
      if (!json) expected.replace(expected.find("{}"), 2, server.address());
      EXPECT_EQ(o.out, expected);
      EXPECT_EQ(server.request(), kRequest);  // no token, exactly one line
    }
  }
}

TEST_F(StatusProbe, EachFailureHasItsText) {
  struct Case {
    std::string name;
    std::string reply;
    // False holds the connection open in silence, so the probe has to run into its time-out; true
    // with an empty reply shows it an immediate end of stream instead.
    bool close_after;
    std::string err_prefix;  // "{}" stands for the address
  };
  // About 1,100,000 bytes against a limit of 1,048,576, so the closing quote lies beyond the cut
  // and the parser meets an unterminated string. Read whole, this would be valid JSON and fail
  // differently.
  const std::string huge = "{\"result\":\"" + std::string(1'100'000, 'a') + "\"}\n";
  const std::vector<Case> cases = {
      {"no answer", "", false, "error: no node answering at {}: RPC read failed: "},
      {"closed without a reply", "", true, "error: no node answering at {}: RPC connection closed without a reply\n"},
      {"not JSON", "hello\n", true, "error: the node's reply was not JSON: parse error at line 1, column "},
      {"cut at 1 MiB", huge, true, "error: the node's reply was not JSON: "},
      {"no result", "{\"id\":1}\n", true, "error: reply had no result\n"},
      {"an array", "[1]\n", true, "error: reply had no result\n"},
      {"empty object", "{}\n", true, "error: reply had no result\n"},
      {"refused", "{\"error\":\"unauthorized\",\"id\":1}\n", true, "error: node refused status: \"unauthorized\"\n"},
      {"another genesis", result_line("{\"genesis\":\"" + std::string(64, '0') + "\",\"blocks\":3}"), true,
       "error: the node at {} is on a different chain: genesis 000000000000\u2026 where this build expects fd82ac4e4326\u2026\n"},
      {"mainnet's genesis",
       result_line("{\"genesis\":\"66c4e84eed9cfefa3d61a8fda427857ebc4d212237bb770a5973be5c9e0a546c\",\"blocks\":3}"), true,
       "error: the node at {} is on a different chain: genesis 66c4e84eed9c\u2026 where this build expects "
       "fd82ac4e4326\u2026; it is on mainnet; add --network mainnet\n"},
      {"genesis missing", result_line("{\"blocks\":3}"), true,
       "error: the node at {} is on a different chain: genesis  where this build expects fd82ac4e4326\u2026\n"},
      {"no height", with_genesis("\"blocks\":1.5,\"tip_height\":null"), true, "error: reply carried no height\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply, c.close_after);
    // The one-second time-out keeps the silent server's case short.
    const auto o = tool({"--network", "devnet", "status", "--rpc", server.address(), "--timeout-secs", "1"});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    std::string prefix = c.err_prefix;
    // Some messages name no address, so the placeholder is optional here.
    if (const auto at = prefix.find("{}"); at != std::string::npos) prefix.replace(at, 2, server.address());
    EXPECT_TRUE(o.err.starts_with(prefix)) << o.err.substr(0, 300);
    EXPECT_LT(o.err.size(), 400u) << o.err.substr(0, 300);  // one short line, however much was read
  }
}

TEST_F(StatusProbe, ConnectionFailures) {
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    // Nobody connects to this server; it exists to obtain a port number, and leaving the scope
    // closes the socket so that a later connection is refused.
    ScriptedServer server("", true);
    closed = server.address();
  }
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
  };
  // Port 99999 is above the 16-bit maximum of 65535 and is reported as an address that cannot be
  // resolved. Network names are case-sensitive, so MAINNET is unknown.
  const std::vector<Case> cases = {
      {{"--network", "devnet", "status", "--rpc", closed},
       "error: no node answering at " + closed + ". Is it running, and is --rpc-listen set to this address?: "},
      {{"--network", "devnet", "status", "--rpc", closed, "--timeout-secs", "0"},
       "error: no node answering at " + closed + ". Is it running, and is --rpc-listen set to this address?: a time-out of 0"},
      {{"status", "--rpc", "no-port-here"}, "error: cannot resolve no-port-here: "},
      {{"status", "--rpc", "127.0.0.1:99999"}, "error: cannot resolve 127.0.0.1:99999: "},
      {{"--network", "MAINNET", "status"}, "error: unknown network 'MAINNET' (mainnet, testnet or devnet)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto o = tool(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.err.starts_with(c.err_prefix)) << o.err;
  }
}

// A real node: the figures the probe prints are the node's own, and a build of another
// network refuses it by its genesis.
TEST_F(StatusProbe, AgreesWithARealDevnetNode) {
  using namespace std::chrono_literals;
  node::test_support::DaemonProcess node(devnet_dir("node"));  // three blocks: tip height 2
  ASSERT_TRUE(node.wait_for_rpc()) << node.log();
  // The node can answer RPC while it is still loading, when its figures may yet change. A reply
  // without `loading` counts as still loading, so the wait goes on.
  ASSERT_TRUE(node::test_support::wait_until([&] { return node.call("status").value("loading", true) == false; }, 30s))
      << node.log();
  const auto status = node.call("status");
  const std::string address = fmt::format("127.0.0.1:{}", node.rpc_port());

  const auto as_json = tool({"--network", "devnet", "status", "--rpc", address, "--json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  // With exceptions turned off, bad output parses to a discarded value, which the is_object check
  // reports together with the text.
  const auto probed = nlohmann::json::parse(as_json.out, nullptr, false);
  ASSERT_TRUE(probed.is_object()) << as_json.out;
  EXPECT_EQ(probed["network"], "devnet");
  EXPECT_EQ(probed["tip_height"], 2);
  EXPECT_EQ(probed["tip_height"], status["tip_height"]);
  EXPECT_EQ(probed["loading"], false);
  EXPECT_EQ(probed["peers"], status["peers"]);
  EXPECT_EQ(probed["best_peer_height"], status["best_peer_height"]);

  const auto as_text = tool({"--network", "devnet", "status", "--rpc", address});
  ASSERT_EQ(as_text.status, 0) << as_text.err;
  EXPECT_TRUE(as_text.out.starts_with(
      fmt::format("node at {} \u00b7 devnet \u00b7 genesis matches this build\n  tip        2\n", address)))
      << as_text.out;

  // The same node is now probed as testnet. Its genesis is recognised as devnet's, which is what
  // adds the closing hint; testnet's own genesis in the middle of the message is left unchecked.
  const auto other = tool({"--network", "testnet", "status", "--rpc", address});
  EXPECT_EQ(other.status, 2);
  EXPECT_TRUE(other.err.starts_with(fmt::format("error: the node at {} is on a different chain: genesis fd82ac4e4326\u2026", address)))
      << other.err;
  EXPECT_TRUE(other.err.ends_with("; it is on devnet; add --network devnet\n")) << other.err;
  EXPECT_EQ(node.stop(), 0) << node.log();
}

}  // namespace
}  // namespace quintaros::tendwell_app::test
