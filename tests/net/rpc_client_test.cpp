// The JSON-RPC line client against scripted loopback servers: addresses, the request
// line, the reply limit and each failure's kind.
#include "net/rpc_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/loopback.h"

namespace quintaros::net {
namespace {

using namespace std::chrono_literals;
using Kind = RpcClientError::Kind;
using testing::BlackHole;
using testing::ScriptedServer;

TEST(LoopbackAddr, LiteralsInTheLoopbackRangesOnly) {
  struct Case {
    std::string text;
    std::optional<Kind> refused;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:17883", std::nullopt},
      {"127.9.8.7:1", std::nullopt},
      {"[::1]:17883", std::nullopt},
      {"[::1%4294967295]:1", std::nullopt},
      {"[::1%4294967296]:1", Kind::BadAddress},
      {"[::1%]:1", Kind::BadAddress},
      {"localhost:17883", Kind::BadAddress},
      {"127.0.0.1:65536", Kind::BadAddress},
      {"::1:17883", Kind::BadAddress},
      {"10.0.0.1:17883", Kind::NotLoopback},
      {"[::ffff:127.0.0.1]:17883", Kind::NotLoopback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_loopback_addr(c.text);
    ASSERT_EQ(a.has_value(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(a.error().kind, *c.refused);
    }
  }
  auto scoped = parse_loopback_addr("[::1%7]:80");
  ASSERT_TRUE(scoped);
  // The zone ends up in the socket address itself, where connect reads it.
  EXPECT_EQ(reinterpret_cast<const sockaddr_in6*>(&scoped->storage)->sin6_scope_id, 7u);
}

TEST(RpcRequestLine, MembersInNameOrderAndTheTokenEscaped) {
  EXPECT_EQ(rpc_request_line("status", "{}", ""), "{\"id\":1,\"method\":\"status\",\"params\":{}}\n");
  EXPECT_EQ(rpc_request_line("get_blocks", "{\"from\":0}", "a\"b\\c\x01"),
            "{\"auth\":\"a\\\"b\\\\c\\u0001\",\"id\":1,\"method\":\"get_blocks\",\"params\":{\"from\":0}}\n");
}

// A server that reads the request line and answers `reply`, then hangs up.
ScriptedServer answering(std::string reply, std::string* request = nullptr) {
  // The server's thread holds its `this`, so the object must not move: returning a prvalue builds
  // it directly in the caller's variable. `reply` is captured by value because the script outlives
  // this call, and `*request` must outlive the script.
  return ScriptedServer([reply, request](OwnedFd& fd) {
    std::string got;
    char c;
    while (::read(fd.get(), &c, 1) == 1 && c != '\n') got += c;
    if (request != nullptr) *request = got;
    (void)write_all(fd.get(), reply);
  });
}

TEST(RpcClient, ReadsOneReplyLineWithinTheLimit) {
  struct Case {
    std::string name, reply;
    std::optional<Kind> error;
    std::string line;  // what the caller's string holds afterwards
  };
  // The limit of 16 counts the line feed: 15 letters and a line feed fit, 16 letters and one do
  // not, and the first 16 bytes stay in the string. End of stream is no error here: it yields the
  // unterminated line, or an empty one.
  const std::vector<Case> cases = {
      {"a line, bytes behind it unread", "{\"result\":1}\nmore\n", std::nullopt, "{\"result\":1}\n"},
      {"last line without line feed", "{\"result\":1}", std::nullopt, "{\"result\":1}"},
      {"closed without answering", "", std::nullopt, ""},
      {"exactly the limit", std::string(15, 'a') + "\n", std::nullopt, std::string(15, 'a') + "\n"},
      {"one byte past the limit", std::string(16, 'a') + "\n", Kind::TooLong, std::string(16, 'a')},
  };
  RpcClientOptions options;
  options.loopback_only = true;
  options.read_timeout = options.write_timeout = 5s;
  options.connect_timeout = 5s;
  options.reply_limit = 16;
  const RpcClient client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request;
    auto server = answering(c.reply, &request);
    // The old contents must be gone afterwards, even when the server closes without answering.
    std::string line = "stale";
    auto got = client.call_into(server.addr(), "{\"id\":1}\n", line);
    // The script writes `request` on its own thread, so it is read only after the join.
    server.join();
    EXPECT_EQ(request, "{\"id\":1}");
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error);
    } else {
      EXPECT_TRUE(got) << got.error().cause.message;
    }
    EXPECT_EQ(line, c.line);
  }
}

TEST(RpcClient, EachFailureHasItsKind) {
  // A port nobody listens on: a listener closed at once.
  auto closed = tcp_listen(testing::loopback());
  ASSERT_TRUE(closed);
  // The port is noted while the listener still holds it; after the reset a connect to it is
  // refused.
  const std::string refused = local_addr(closed->get())->to_string();
  closed->reset();
  BlackHole hole;
  // Takes in the request without answering and ends when the client hangs up, since the 3 bytes
  // sent fall far short of 1 MiB. It accepts a single connection, so only one case can use it.
  ScriptedServer silent([](OwnedFd& fd) { (void)testing::read_exactly(fd.get(), 1 << 20); });

  struct Case {
    std::string name;
    bool loopback_only;
    std::string address;
    Kind kind;
    NetError::Kind cause;
  };
  const std::vector<Case> cases = {
      {"no port", false, "127.0.0.1", Kind::BadAddress, NetError::Kind::Other},
      {"empty port", false, "127.0.0.1:", Kind::BadAddress, NetError::Kind::Other},
      {"not loopback", true, "10.0.0.1:80", Kind::NotLoopback, NetError::Kind::Other},
      {"unknown service", false, "127.0.0.1:no-such-service-here", Kind::Resolve, NetError::Kind::NotFound},
      {"nobody listening", true, refused, Kind::Connect, NetError::Kind::ConnectionRefused},
      {"nobody listening, resolved", false, refused, Kind::Connect, NetError::Kind::ConnectionRefused},
      {"connect never finishes", true, hole.text(), Kind::Connect, NetError::Kind::TimedOut},
      {"no reply in time", true, silent.addr(), Kind::Read, NetError::Kind::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClientOptions options;
    options.loopback_only = c.loopback_only;
    options.connect_timeout = 200ms;
    options.read_timeout = 200ms;
    std::string line;
    auto got = RpcClient(options).call_into(c.address, "{}\n", line);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().cause.kind, c.cause) << got.error().cause.message;
    if (c.kind == Kind::Connect && c.cause == NetError::Kind::TimedOut) {
      EXPECT_EQ(got.error().cause.message, "connection timed out");
    }
  }
}

// A subscription: one connection, many lines read in turn into one buffer.
TEST(RpcClient, AConnectionReadsAStreamOfLines) {
  ScriptedServer server([](OwnedFd& fd) { (void)write_all(fd.get(), "one\ntwo\nthree"); });
  RpcClientOptions options;
  options.read_timeout = 5s;
  // The RpcClient is a temporary gone after this statement, so the connection must work without
  // it.
  auto conn = RpcClient(options).connect(server.addr());
  ASSERT_TRUE(conn) << conn.error().cause.message;
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    // Two results in one: the outer tells failure from success, the inner is false at the end of
    // the stream. `three`, ended by the hang-up alone, still counts as a line, and the fourth call
    // leaves the loop.
    auto got = conn->read_line_into(line, 64);
    ASSERT_TRUE(got);
    if (!*got) break;
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three"}));
}

}  // namespace
}  // namespace quintaros::net
