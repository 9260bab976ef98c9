/*
 * Runs tables of JSON texts through both ends of an RPC exchange and compares the exact text or
 * error that comes out. The client end is request_line, which builds the line to send, and
 * read_reply, which splits the answer into result and error; the node end is read_rpc_req and
 * write_rpc_res. Expected values are compact dumps, so key order, number spelling and escapes are
 * checked along with the content. The cases share no state, so rows can be added or reordered
 * freely.
 */
#include "rpc/envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types/environment.h"
#include "types/json_any.h"

namespace quintaros::rpc {
namespace {

using types::JsonAny;

// A reply line as a client reads it: the members it has, each as its compact text.
TEST(ReplyEnvelope, MembersAsTheClientSeesThem) {
  struct Case {
    std::string name, text;
    bool object;
    // A member that is there with the value null expects the text "null", while a missing member
    // expects nullopt. The first case has "error":null and so expects "null"; the second has no
    // error key and expects nullopt.
    std::optional<std::string> result, error;  // dumps; none: absent
  };
  const std::vector<Case> cases = {
      {"the node's form", R"({"result":{"b":1,"a":[2,-3]},"error":null,"id":1})", true, R"({"a":[2,-3],"b":1})",
       "null"},
      {"white space around", " \t{\"result\" : 5}\r\n", true, "5", std::nullopt},
      {"an error text alone", R"({"error":"busy"})", true, std::nullopt, R"("busy")"},
      {"a repeated key keeps the last", R"({"result":1,"result":[7]})", true, "[7]", std::nullopt},
      {"escapes decoded", R"({"result":"\u00e9\ud83d\ude00\n"})", true, "\"\u00e9\U0001F600\\n\"", std::nullopt},
      {"past 64 bits a float", R"({"result":18446744073709551616})", true, "1.8446744073709552e+19", std::nullopt},
      {"the largest integer", R"({"result":18446744073709551615})", true, "18446744073709551615", std::nullopt},
      {"a fraction kept", R"({"result":1.0,"error":{"x":null}})", true, "1.0", R"({"x":null})"},
      {"an array", "[1,2]", false, std::nullopt, std::nullopt},
      {"a number", "7", false, std::nullopt, std::nullopt},
      {"an empty object", "{}", true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_reply(c.text);
    // Valid JSON that is not an object still reads without error: "[1,2]" succeeds with object
    // false and neither member set. The fatal check also keeps the lines below from using a reply
    // that failed to read.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->object, c.object);
    EXPECT_EQ(r->result ? std::optional(r->result->dump()) : std::nullopt, c.result);
    EXPECT_EQ(r->error ? std::optional(r->error->dump()) : std::nullopt, c.error);
  }
}

TEST(ReplyEnvelope, RefusesWhatIsNotOneValue) {
  struct Case {
    std::string text, message;
  };
  // The parser's message is passed on unchanged, column included. In {"result":} the brace opens
  // at column 1, the key fills 2 to 9 and the colon is 10, so the unexpected '}' is at column 11.
  const std::vector<Case> cases = {
      {"", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal"},
      {"1 2", "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error while parsing value - "
              "unexpected number literal; expected end of input"},
      {R"({"result":})", "[json.exception.parse_error.101] parse error at line 1, column 11: syntax error while "
                         "parsing value - unexpected '}'; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_reply(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(RequestLine, ParamsInNameOrderAndTheToken) {
  struct Case {
    std::string name;
    JsonAny params;
    std::optional<std::string> token;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"no params", JsonAny::object({}), std::nullopt, R"({"id":1,"method":"m","params":{}})" "\n"},
      {"keys sorted", JsonAny::object({{"limit", 128}, {"from", uint64_t{3}}}), std::nullopt,
       R"({"id":1,"method":"m","params":{"from":3,"limit":128}})" "\n"},
      {"a repeated key keeps the last", JsonAny::object({{"a", 1}, {"a", -2}}), std::nullopt,
       R"({"id":1,"method":"m","params":{"a":-2}})" "\n"},
      {"texts escaped, non-ASCII copied", JsonAny::object({{"s", "\"\u00e9\x01"}, {"t", true}, {"n", nullptr}}), "",
       "{\"id\":1,\"method\":\"m\",\"params\":{\"n\":null,\"s\":\"\\\"\u00e9\\u0001\",\"t\":true}}\n"},
      {"a token", JsonAny::object({}), "s3", R"({"auth":"s3","id":1,"method":"m","params":{}})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps a token set by one row from reaching the next.
    types::MapEnvironment env;
    if (c.token) env.set("QR_RPC_TOKEN", *c.token);
    // Keys ascend at the top level too, which puts "auth" before "id" when a token is set. The
    // newline that ends the request is part of the returned text.
    EXPECT_EQ(request_line("m", c.params, env), c.line);
  }
}

// What the node reads from "params" and "id": a member counts as a number only as an
// integer without sign, fraction or exponent that fits 64 bits.
TEST(RpcRequest, ParamsAndIdAsRead) {
  struct Case {
    std::string params;  // the JSON text of "params"
    std::string dump;
    // What as_uint gives for "from", which is stricter than what dump shows. 1e2 equals 100 but is
    // held as a float, dumps as 100.0 and gives no integer; 18446744073709551616 is one past the
    // 64-bit maximum and turns into a float as well. -1 stays an integer in the dump, yet its sign
    // rules it out.
    std::optional<uint64_t> from;
  };
  const std::vector<Case> cases = {
      {R"({"from":5})", R"({"from":5})", 5},
      {R"({"from":18446744073709551615})", R"({"from":18446744073709551615})", UINT64_MAX},
      {R"({"from":18446744073709551616})", R"({"from":1.8446744073709552e+19})", std::nullopt},
      {R"({"from":1.0})", R"({"from":1.0})", std::nullopt},
      {R"({"from":1e2})", R"({"from":100.0})", std::nullopt},
      {R"({"from":-0})", R"({"from":-0.0})", std::nullopt},
      {R"({"from":-1})", R"({"from":-1})", std::nullopt},
      {R"({"from":"5"})", R"({"from":"5"})", std::nullopt},
      {R"({"from":1,"from":2})", R"({"from":2})", 2},
      {R"({"\u0066rom":3})", R"({"from":3})", 3},
      {R"([5,7])", "[5,7]", std::nullopt},
      {"null", "null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto req = read_rpc_req(R"({"method":"m","params":)" + c.params + "}");
    ASSERT_TRUE(req) << req.error().to_string();
    EXPECT_EQ(req->params.dump(), c.dump);
    // find is also called on the array and null params, where it must come back empty.
    const auto from = req->params.find("from");
    EXPECT_EQ(from ? from->as_uint() : std::nullopt, c.from);
  }
  // Leaving "params" out is no error and reads the same as an explicit null, not as an empty
  // object.
  auto absent = read_rpc_req(R"({"method":"m"})");
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->params.is_null());
}

// The id comes back in the response as the node read it: a number as its own text,
// anything else as the value's compact text.
TEST(RpcRequest, IdEchoedInTheResponse) {
  struct Case {
    // Number spelling survives here, unlike in params: 2E+3 comes back as 2E+3, not 2000.0. An
    // object is normalised instead: {"b":1,"a":{"c":[]},"b":2} keeps the last b and puts a first.
    std::string id, echoed;
  };
  const std::vector<Case> cases = {
      {"null", "null"},
      {R"("\u00e9\ud83d\ude00")", "\"\u00e9\U0001F600\""},
      {"-0", "-0"},
      {"1.0", "1.0"},
      {"2E+3", "2E+3"},
      {R"({"b":1,"a":{"c":[]},"b":2})", R"({"a":{"c":[]},"b":2})"},
      {R"([true,false,"x"])", R"([true,false,"x"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto req = read_rpc_req(R"({"method":"m","id":)" + c.id + "}");
    ASSERT_TRUE(req) << req.error().to_string();
    EXPECT_EQ(write_rpc_res(err("e", req->id)), R"({"result":null,"error":"e","id":)" + c.echoed + "}");
  }
}

}  // namespace
}  // namespace quintaros::rpc
