/*
 * Checks NodeClient against a scripted node: how a reply line becomes a result or an RpcError,
 * which bytes go out as the request, and what a missing or slow node leads to. The token comes
 * from a MapEnvironment that the test fills. A scripted node answers only while its object lives,
 * which one test uses to get a dead address.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scripted_node.h"
#include "types/environment.h"
#include "types/json_value.h"
#include "wallet/rpc_client.h"

namespace quintaros::wallet {
namespace {

using testing::Reply;
using testing::ScriptNode;

// The handler copies lines and answer because it runs after this function has returned. It ignores
// the request; with answer false the caller sees the connection close.
ScriptNode replying(std::vector<std::string> lines, bool answer = true) {
  return ScriptNode([lines, answer](const nlohmann::json&, const std::string&) {
    Reply r;
    r.lines = lines;
    r.answer = answer;
    return r;
  });
}

TEST(RpcClient, RepliesAsTheCallerSeesThem) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    bool answer;
    std::optional<nlohmann::json> result;  // none: an error is expected
    RpcError::Kind kind;
    std::string message_prefix;
  };
  // The limit counts the line feed: one digit, kMaxReplyBytes - 2 spaces and the line feed are
  // exactly the limit and are accepted. The case with one more space is refused.
  const std::string longest = "5" + std::string(kMaxReplyBytes - 2, ' ') + "\n";
  // In the result column nullptr is a JSON null that call returns, while nullopt means an error. A
  // reply without a result member, even a bare number, counts as null, and an error object does
  // not fail the call as an error text does.
  const std::vector<Case> cases = {
      {"result", {R"({"result":{"a":1},"error":null,"id":1})" "\n"}, true, nlohmann::json{{"a", 1}}, {}, ""},
      {"no final line feed", {R"({"result":5})"}, true, 5, {}, ""},
      {"error null", {R"({"error":null,"result":5})" "\n"}, true, 5, {}, ""},
      {"error object, no result", {R"({"error":{"x":1}})" "\n"}, true, nullptr, {}, ""},
      {"bare number", {"7\n"}, true, nullptr, {}, ""},
      {"longest line", {longest}, true, nullptr, {}, ""},
      {"one byte more", {"5" + std::string(kMaxReplyBytes - 1, ' ') + "\n"}, true, std::nullopt,
       RpcError::Kind::TooLong, "node reply exceeds 16777216 bytes"},
      {"error text wins", {R"({"error":"busy","result":5})" "\n"}, true, std::nullopt, RpcError::Kind::NodeError,
       "node error: busy"},
      {"closed", {}, false, std::nullopt, RpcError::Kind::Closed, "node closed the connection without answering"},
      {"line feed only", {"\n"}, true, std::nullopt, RpcError::Kind::BadResponse, "bad response from node: "},
      {"two values", {"1 2\n"}, true, std::nullopt, RpcError::Kind::BadResponse, "bad response from node: "},
      {"not utf-8", {"\"\xff\"\n"}, true, std::nullopt, RpcError::Kind::NotUtf8, "node reply is not UTF-8"},
  };
  types::MapEnvironment env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = replying(c.lines, c.answer);
    auto r = NodeClient(node.address(), env).call("status", types::JsonAny::object({}));
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(types::json_tree(*r), *c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_TRUE(r.error().message.starts_with(c.message_prefix)) << r.error().message;
    }
  }
}

TEST(RpcClient, RequestLineAndToken) {
  struct Case {
    std::optional<std::string> token;
    std::string line;
  };
  // An empty token counts as no token, and a token with blanks goes out untrimmed. Lines are
  // compared byte for byte, so key order matters too.
  const std::vector<Case> cases = {
      {std::nullopt, "{\"id\":1,\"method\":\"status\",\"params\":{}}\n"},
      {"", "{\"id\":1,\"method\":\"status\",\"params\":{}}\n"},
      {" s3 ", "{\"auth\":\" s3 \",\"id\":1,\"method\":\"status\",\"params\":{}}\n"},
  };
  for (const auto& c : cases) {
    types::MapEnvironment env;
    if (c.token) env.set("QR_RPC_TOKEN", *c.token);
    auto node = replying({"{\"result\":1}\n"});
    ASSERT_TRUE(NodeClient(node.address(), env).call("status", types::JsonAny::object({})).has_value());
    ASSERT_EQ(node.raw_requests().size(), 1u);
    EXPECT_EQ(node.raw_requests()[0], c.line);
  }
  types::MapEnvironment env;
  // limit is given first but from is written first: keys go out in sorted order.
  EXPECT_EQ(request_line("get_blocks", types::json_any(nlohmann::json{{"limit", 128}, {"from", 3}}), env),
            "{\"id\":1,\"method\":\"get_blocks\",\"params\":{\"from\":3,\"limit\":128}}\n");
}

TEST(RpcClient, UnreachableAndSlowNodes) {
  types::MapEnvironment env;
  std::string address;
  {
    // The node is destroyed at the closing brace, leaving an address where nothing listens.
    auto gone = replying({});
    address = gone.address();
  }
  auto r = NodeClient(address, env).call("status", types::JsonAny::object({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, RpcError::Kind::Unreachable);
  EXPECT_TRUE(r.error().message.starts_with("cannot reach quintarosd at " + address + ": ")) << r.error().message;

  ScriptNode slow([](const nlohmann::json&, const std::string&) {
    Reply reply = Reply::result(1);
    reply.delay = std::chrono::milliseconds(600);
    return reply;
  });
  // The node waits 600 ms and the client gives up after 100 ms. A timeout after connecting is
  // reported as System, not Unreachable.
  RpcTimeouts quick;
  quick.receive = std::chrono::milliseconds(100);
  auto late = NodeClient(slow.address(), env, quick).call("status", types::JsonAny::object({}));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, RpcError::Kind::System);
}

}  // namespace
}  // namespace quintaros::wallet
