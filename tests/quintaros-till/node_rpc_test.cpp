// The loopback client: which addresses it takes, the request line it writes, and how it
// reads the replies of a scripted node.
#include "quintaros-till/node_rpc.h"

#include <gtest/gtest.h>

#include "types/environment.h"
#include "types/json_value.h"
#include "support/scripted_node.h"

namespace quintaros::till_app {
namespace {

using wallet::testing::Reply;
using wallet::testing::ScriptNode;

// Checks the client from its address parser up to whole exchanges with a ScriptNode, which answers
// with the lines a case hands it. Addresses and request lines are compared as plain text, without
// a node. Replies go through rpc, which gives a JSON result or an error, and read_page turns such
// a result into blocks. The last test feeds one line both to rpc_page and to rpc followed by
// read_page, and expects the same outcome from the two. Where a table has an error column, an
// empty text marks a case that must succeed.
TEST(LoopbackAddress, OnlyLoopbackAddressesWithAPortAreTaken) {
  const struct {
    const char* text;
    std::string error;  // empty: taken
  } cases[] = {
      {"127.0.0.1:17883", ""},
      {"127.0.0.2:17883", ""},
      {"127.255.0.1:0", ""},
      {"[::1]:17883", ""},
      {"[::1%1]:17883", ""},
      {"localhost:17883", std::string(msg::kBadAddress)},
      {"127.0.0.1", std::string(msg::kBadAddress)},
      {" 127.0.0.1:17883", std::string(msg::kBadAddress)},
      {"127.0.0.1:17883 ", std::string(msg::kBadAddress)},
      {"127.0.0.1:65536", std::string(msg::kBadAddress)},
      {"127.0.0.1:", std::string(msg::kBadAddress)},
      {"::1:17883", std::string(msg::kBadAddress)},
      {"[::1]", std::string(msg::kBadAddress)},
      {"[::1%x]:1", std::string(msg::kBadAddress)},
      {"0.0.0.0:17883", std::string(msg::kNotLoopback)},
      {"192.168.1.2:17883", std::string(msg::kNotLoopback)},
      {"[::ffff:127.0.0.1]:17883", std::string(msg::kNotLoopback)},
      {"[::]:17883", std::string(msg::kNotLoopback)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parse_loopback_address(c.text);
    if (c.error.empty()) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(a.has_value()) << a.error().message();
    } else {
      // ASSERT leaves the test here, because the next line may read error() only when there is no
      // value.
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().message(), c.error);
    }
  }
}

// A refused --rpc names the value and the form that works, above the parser's text.
TEST(LoopbackAddress, ARefusedRpcOptionSaysWhatToWrite) {
  // One address for each kind of refusal: the first does not parse, the second parses but is not
  // loopback. Both must end up under the same headline.
  for (const std::string address : {"localhost:17883", "0.0.0.0:17883"}) {
    SCOPED_TRACE(address);
    auto r = rpc_line(address, "status", types::JsonAny::object({}), types::MapEnvironment());
    ASSERT_FALSE(r.has_value());
    // The chain holds the headline first and the parser's own text below it; message() gives the
    // headline.
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().message(), "--rpc " + address +
                                       ": give the node's RPC address as a loopback IP and port, for example "
                                       "127.0.0.1:17883 (a host name is not looked up)");
  }
}

TEST(RequestLine, TheTokenComesFirstAndOnlyWhenSet) {
  const nlohmann::json params = {{"from", 3}, {"limit", 1}};
  // The whole line is compared, so the order of the keys, the lack of spaces and the closing line
  // feed are all fixed by this text.
  EXPECT_EQ(request_line("get_blocks", types::json_any(params), types::MapEnvironment()),
            "{\"id\":1,\"method\":\"get_blocks\",\"params\":{\"from\":3,\"limit\":1}}\n");
  // A token that is set but empty counts as not set: no "auth" key is written.
  EXPECT_EQ(request_line("status", types::JsonAny::object({}), types::MapEnvironment().set("QR_RPC_TOKEN", "")),
            "{\"id\":1,\"method\":\"status\",\"params\":{}}\n");
  // The blanks around the token must survive, since it is sent exactly as the environment gives
  // it.
  EXPECT_EQ(request_line("status", types::JsonAny::object({}), types::MapEnvironment().set("QR_RPC_TOKEN", " t ")),
            "{\"auth\":\" t \",\"id\":1,\"method\":\"status\",\"params\":{}}\n");
}

// One scripted answer per case, read through a real connection.
TEST(RpcReplies, EachReplyShapeGivesItsResultOrMessage) {
  // Fills a reply up to the limit with its line feed counted: the frame {"result":""} takes 13
  // bytes and the line feed 1, so padding of kMaxReplyLine - 14 makes a line of exactly
  // kMaxReplyLine bytes. The case after it adds one x and must be refused.
  const std::string big_padding(kMaxReplyLine - std::string(R"({"result":""})").size() - 1, 'x');
  const struct {
    const char* name;
    // Each case writes its own line feeds, which lets one of them leave the line feed out and
    // another send two lines.
    std::vector<std::string> lines;
    std::string error;  // empty: the result below
    // Compared only when error is empty; in the failing cases nullptr just fills the place. For
    // "null result" it is the expected value, as a null result is a success and a missing one is
    // not.
    nlohmann::json result;
  } cases[] = {
      {"result",
       {R"({"result":{"a":1},"error":null,"id":1})"
        "\n"},
       "",
       {{"a", 1}}},
      {"null result",
       {R"({"result":null,"error":null,"id":7})"
        "\n"},
       "",
       nullptr},
      {"error and result",
       {R"({"result":1,"error":"no","id":1})"
        "\n"},
       std::string(msg::kNodeRefused),
       nullptr},
      {"error object",
       {R"({"error":{"code":1}})"
        "\n"},
       std::string(msg::kNodeRefused),
       nullptr},
      {"an array", {"[1,2]\n"}, std::string(msg::kMissingResult), nullptr},
      {"a text", {"\"ok\"\n"}, std::string(msg::kMissingResult), nullptr},
      {"no result",
       {R"({"error":null,"id":1})"
        "\n"},
       std::string(msg::kMissingResult),
       nullptr},
      {"no line feed before the close", {R"({"result":5})"}, "", 5},
      {"only the first line counts", {"{\"result\":1}\n", "{\"result\":2}\n"}, "", 1},
      {"not UTF-8", {"{\"result\":\"\xff\"}\n"}, std::string(msg::kNotUtf8), nullptr},
      {"trailing junk", {"{\"result\":1} x\n"}, "parse error", nullptr},
      {"nothing", {}, "parse error", nullptr},
      {"nested 128 deep",
       {"{\"result\":" + std::string(127, '[') + std::string(127, ']') + "}\n"},
       "",
       nlohmann::json::parse(std::string(127, '[') + std::string(127, ']'))},
      {"nested 129 deep",
       {"{\"result\":" + std::string(128, '[') + std::string(128, ']') + "}\n"},
       "recursion limit",
       nullptr},
      {"a line of the largest size", {R"({"result":")" + big_padding + "\"}\n"}, "", big_padding},
      {"a line one byte longer",
       {R"({"result":")" + big_padding + "x\"}\n"},
       std::string(msg::kReplyTooLarge),
       nullptr},
  };
  // Depth counts the outer object too: 127 arrays inside it make 128 levels and are read, 128
  // arrays make 129 and hit the recursion limit. An error that is not null wins even when a result
  // stands beside it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which is fine because the node is destroyed at the end of
    // each pass, before c changes.
    ScriptNode node([&](const nlohmann::json&, const std::string&) { return Reply{c.lines}; });
    auto r = rpc(node.address(), "status", types::JsonAny::object({}), types::MapEnvironment());
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(types::json_tree(*r), c.result);
    } else {
      ASSERT_FALSE(r.has_value());
      // A substring is enough, so the table can say "parse error" without the position and details
      // a parser may add.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

TEST(RpcReplies, ASilentNodeTimesOutAndARefusedConnectionShowsTheSystemText) {
  ScriptNode node([](const nlohmann::json&, const std::string&) {
    Reply r = Reply::result(1);
    // The delay of 600 ms must stay well above the 100 ms limit given below and under the 3000 ms
    // one, so that the shorter limit is what ends the wait.
    r.delay = std::chrono::milliseconds(600);
    return r;
  });
  auto silent = rpc(node.address(), "status", types::JsonAny::object({}), types::MapEnvironment(),
                    RpcLimits{std::chrono::milliseconds(3000), std::chrono::milliseconds(100)});
  ASSERT_FALSE(silent.has_value());
  // Error 11 is EAGAIN on Linux, the code a socket read gives when its receive timeout runs out.
  EXPECT_EQ(silent.error().message(), "Resource temporarily unavailable (os error 11)");

  // Relies on nothing listening on port 1 of the machine that runs the test.
  auto refused = rpc("127.0.0.1:1", "status", types::JsonAny::object({}), types::MapEnvironment());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Connection refused (os error 111)");
}

TEST(RpcReplies, TheRequestCarriesTheToken) {
  ScriptNode node([](const nlohmann::json&, const std::string&) { return Reply::result(nullptr); });
  ASSERT_TRUE(rpc(node.address(), "status", types::JsonAny::object({}), types::MapEnvironment().set("QR_RPC_TOKEN", "s3"))
                  .has_value());
  // Comparing the whole vector also proves that the call sent one request and no more.
  EXPECT_EQ(node.raw_requests(),
            std::vector<std::string>{"{\"auth\":\"s3\",\"id\":1,\"method\":\"status\",\"params\":{}}\n"});
}

TEST(PageReader, OnlyAnArrayOfBlocksIsAPage) {
  // An empty object holds no blocks either, but it must be refused and not taken for an empty
  // page.
  auto object = read_page(types::json_any(nlohmann::json::object()));
  ASSERT_FALSE(object.has_value());
  EXPECT_NE(object.error().message().find("a sequence"), std::string::npos) << object.error().message();
  auto empty = read_page(types::json_any(nlohmann::json::array()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Here the outer array is right and its one element is not a block, so the elements have to be
  // checked as well.
  auto not_block = read_page(types::json_any(nlohmann::json::array({nlohmann::json{{"header", 1}}})));
  EXPECT_FALSE(not_block.has_value());
}

}  // namespace
}  // namespace quintaros::till_app

namespace quintaros::till_app {
namespace {

// The page reader's fast path gives what the general one gives, for every reply shape.
TEST(RpcPage, EveryShapeReadsAsTheGeneralPathReadsIt) {
  wallet::testing::FakeChain chain;
  chain.add_block({});
  chain.add_block({});
  const std::string page = chain.page(0, 2).dump();
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"a page", R"({"result":)" + page + R"(,"error":null,"id":1})"},
      {"a page without error", R"({"id":1,"result":)" + page + "}"},
      {"an empty page", R"({"result":[],"error":null,"id":1})"},
      {"an error text", R"({"result":null,"error":"this node is pruned; bodies start at height 5","id":1})"},
      {"an error object", R"({"result":)" + page + R"(,"error":{"x":1},"id":1})"},
      {"a result twice", R"({"result":[],"result":)" + page + "}"},
      {"no result", R"({"error":null,"id":1})"},
      {"an object result", R"({"result":{"a":1},"error":null})"},
      {"an element that is no block", R"({"result":[{"header":1}],"error":null})"},
  };
  // In "an error object" the error stands after a full page, so a reader that stopped at the end
  // of the result would wrongly succeed. With "a result twice" both paths must settle on the same
  // one of the two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptNode node([&](const nlohmann::json&, const std::string&) { return Reply{{c.line + "\n"}}; });
    auto fast = rpc_page(node.address(), 0, 2, types::MapEnvironment());
    // The node ignores what it is asked, so the empty parameters do not matter and both calls get
    // the same line.
    auto general = rpc(node.address(), "get_blocks", types::JsonAny::object({}), types::MapEnvironment());
    // A failure of rpc itself is carried over as the slow path's error, which lets refusals by the
    // node be compared in the same way as refusals by read_page.
    auto slow = general ? read_page(*general) : std::unexpected(general.error());
    // Must hold before the branch below, which looks at fast alone and then reads the same side of
    // slow.
    ASSERT_EQ(fast.has_value(), slow.has_value());
    if (fast) {
      EXPECT_EQ(*fast, *slow);
    } else {
      EXPECT_EQ(fast.error().message(), slow.error().message());
    }
  }
}

}  // namespace
}  // namespace quintaros::till_app
