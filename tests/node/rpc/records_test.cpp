/*
 * Turns request texts into a method, params, id and auth, and checks how a response is written
 * back. Tables of texts go through read_rpc_req: accepted ones are compared field by field,
 * refused ones by message and by having a line number. Nesting is tried on both sides of its
 * limit. The last test feeds ids that were read into write_rpc_res, to show that they survive the
 * round trip.
 */
#include "node/rpc/records.h"

#include <gtest/gtest.h>

#include <string>

#include "types/json_value.h"

namespace quintaros::node::rpc {
namespace {

// The deepest value sits at the given level: nested(3) has params [[]], two arrays inside the
// object, and nested(1) has null there, since the object alone fills the level.
std::string nested(size_t levels) {
  // The request object is the first level; params holds the rest.
  std::string inner;
  for (size_t i = 1; i < levels; ++i) inner += '[';
  for (size_t i = 1; i < levels; ++i) inner += ']';
  return R"({"method":"x","params":)" + (levels > 1 ? inner : "null") + "}";
}

TEST(RpcReq, ReadsObjectAndArrayForms) {
  struct Case {
    std::string text, method, params, id;
    std::optional<std::string> auth;
  };
  // In the array form the position names the field: method, params, id, auth. Elements left off
  // the end read as null, so a one-element array is enough. Object members are matched by name,
  // and unknown ones are skipped.
  const Case cases[] = {
      {R"({"method":"status"})", "status", "null", "null", std::nullopt},
      {R"(["status", {}, 5])", "status", "{}", "5", std::nullopt},
      {R"(["status"])", "status", "null", "null", std::nullopt},
      {R"(["status", null, "a", "tok"])", "status", "null", "\"a\"", "tok"},
      {R"({"id":{"a":[1,2]},"method":"peers","extra":[1,{"x":2}]})", "peers", "null", R"({"a":[1,2]})", std::nullopt},
      {R"({"method":"status","auth":null})", "status", "null", "null", std::nullopt},
      {R"({"auth":"t","params":[1,-2,1.5],"method":"m","id":-7})", "m", "[1,-2,1.5]", "-7", "t"},
      {"  {\"method\":\"s\"}\n", "s", "null", "null", std::nullopt},
      // A numeric id keeps the text it came in: past 64 bits it is not rounded.
      {R"({"method":"m","id":12345678901234567890123})", "m", "null", "12345678901234567890123", std::nullopt},
      {R"(["m", null, -98765432109876543210987])", "m", "null", "-98765432109876543210987", std::nullopt},
      {R"({"method":"m","id":18446744073709551616 })", "m", "null", "18446744073709551616", std::nullopt},
      {R"({"method":"m","id":1.50e2})", "m", "null", "1.50e2", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_rpc_req(c.text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->params.dump(), c.params);
    EXPECT_EQ(r->id.dump(), c.id);
    EXPECT_EQ(r->auth, c.auth);
  }
}

TEST(RpcReq, RefusesWhatIsNotOneRequest) {
  struct Case {
    std::string text, error;
  };
  // An empty array fails for want of a method, while a fifth element counts as trailing
  // characters. A repeated key is refused instead of one value winning over the other.
  const Case cases[] = {
      {R"({"method":"status","method":"peers"})", "duplicate field `method`"},
      {R"({"id":1,"method":"s","id":2})", "duplicate field `id`"},
      {"[]", "invalid length 0, expected struct RpcReq with 4 elements"},
      {R"(["a",null,null,null,5])", "trailing characters"},
      {R"({"id":1})", "missing field `method`"},
      {R"({"method":"s","auth":5})", "invalid type: integer `5`, expected a string"},
      {R"({"method":7})", "invalid type: integer `7`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct RpcReq"},
      {"\"status\"", "invalid type: string \"status\", expected struct RpcReq"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"method":"s"} x)", "trailing characters"},
      {R"({"method":"s")", "EOF while parsing an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_rpc_req(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_GT(r.error().line, 0u);  // every fault names where it was found
  }
}

TEST(RpcReq, NestsAtMost127Levels) {
  EXPECT_TRUE(read_rpc_req(nested(127)));
  auto deep = read_rpc_req(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // A member the request has no use for nests within the same limit.
  const auto unknown = [](size_t levels) {
    return R"({"method":"x","extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(read_rpc_req(unknown(127)));
  // Both depths fail at the same place: 22 columns come before the first bracket and the object is
  // level 1, so the bracket at column 22 + 127 = 149 opens level 128. Reading stops there, however
  // much follows.
  for (const size_t levels : {128, 100000}) {
    auto refused = read_rpc_req(unknown(levels));
    ASSERT_FALSE(refused) << levels;
    EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 149") << levels;
  }
}

TEST(RpcRes, WritesResultErrorIdInOrder) {
  EXPECT_EQ(write_rpc_res(err("unauthorized", 7)), R"({"result":null,"error":"unauthorized","id":7})");
  // The result is handed over as JSON text and the id as a value, so only the id gains quotes
  // here. The keys come out as a, b because nlohmann's default object sorts them.
  EXPECT_EQ(write_rpc_res(ok(types::json_any(nlohmann::json{{"b", 2}, {"a", 1}}).dump(), "x")), R"({"result":{"a":1,"b":2},"error":null,"id":"x"})");
  EXPECT_EQ(write_rpc_res(err("bad json: x", nullptr)), R"({"result":null,"error":"bad json: x","id":null})");
  // An id comes back as it was read.
  auto req = read_rpc_req(R"({"method":"m","id":{"a":[1,2]}})");
  ASSERT_TRUE(req);
  EXPECT_EQ(write_rpc_res(err("e", req->id)), R"({"result":null,"error":"e","id":{"a":[1,2]}})");
  auto big = read_rpc_req(R"({"method":"m","id":12345678901234567890123})");
  ASSERT_TRUE(big);
  EXPECT_EQ(write_rpc_res(ok("1", big->id)), R"({"result":1,"error":null,"id":12345678901234567890123})");
}

}  // namespace
}  // namespace quintaros::node::rpc
