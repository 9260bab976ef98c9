// The generic value: literals and what they read as, members sharing one tree, and the
// reading rules the file readers rely on (which of two members with one key counts, how
// numbers read, the nesting limit, members read as records).
#include "types/json_any.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "types/json_partial.h"

namespace quintaros::types {
namespace {

// Each row checks a value built in code, then parses its expected text and dumps it again.
TEST(JsonAny, ValuesAndWhatTheyReadAs) {
  struct Case {
    std::string name;
    JsonAny value;
    std::string dump;
    // Set only for the value built from an unsigned integer; the int 5 dumps as a plain 5 and
    // still gives nothing here.
    std::optional<uint64_t> as_uint;
    // The raw bytes that went in, not what dump writes: for a\xff this keeps the byte ff, while
    // the dump shows U+FFFD in its place.
    std::optional<std::string> as_string;
  };
  const std::vector<Case> cases = {
      {"null", JsonAny(), "null", std::nullopt, std::nullopt},
      {"unsigned", JsonAny(uint64_t{18446744073709551615u}), "18446744073709551615", UINT64_MAX, std::nullopt},
      // A signed number is no parameter, even where it is not negative.
      {"signed", JsonAny(5), "5", std::nullopt, std::nullopt},
      {"negative", JsonAny(int64_t{-7}), "-7", std::nullopt, std::nullopt},
      {"bool", JsonAny(true), "true", std::nullopt, std::nullopt},
      {"text", JsonAny("a\"\u00e9"), "\"a\\\"\u00e9\"", std::nullopt, "a\"\u00e9"},
      {"text that is no UTF-8", JsonAny(std::string("a\xff")), "\"a\xef\xbf\xbd\"", std::nullopt, "a\xff"},
      {"object", JsonAny::object({{"z", nullptr}, {"a", JsonAny::object({{"b", 1u}})}}), R"({"a":{"b":1},"z":null})",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.dump(), c.dump);
    EXPECT_EQ(c.value.as_uint(), c.as_uint);
    EXPECT_EQ(c.value.as_string(), c.as_string);
    // Only the text is compared after the round trip, since the value itself may change: a\xff is
    // dumped with U+FFFD, and parsing that gives back the replacement character, not the original
    // byte.
    auto again = JsonAny::parse(c.dump);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dump(), c.dump);
  }
}

TEST(JsonAny, AMemberOutlivesTheValueItCameFrom) {
  // Declared outside the block so that the parsed root v is destroyed before inner is used. The
  // checks after the block therefore fail if a member merely points into its parent.
  std::optional<JsonAny> inner;
  {
    auto v = JsonAny::parse(R"({"a":{"b":[1,{"c":"d"}]},"e":2})");
    ASSERT_TRUE(v);
    inner = v->find("a");
    EXPECT_FALSE(v->find("b"));
    // Looking up a key in a number finds nothing rather than failing.
    EXPECT_FALSE(JsonAny(3).find("a"));
  }
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->dump(), R"({"b":[1,{"c":"d"}]})");
  EXPECT_EQ(inner->dump_pretty(), "{\n  \"b\": [\n    1,\n    {\n      \"c\": \"d\"\n    }\n  ]\n}");
  // Equality is on content: the spaces in this text make no difference.
  EXPECT_EQ(*inner, *JsonAny::parse(R"({ "b" : [1, {"c": "d"}] })"));
  EXPECT_FALSE(*inner == JsonAny::object({}));
}

struct Peek {
  std::string tip;
  uint64_t count = 0;
};

// Ties the member names tip and count to the fields of Peek, which is what read_partial goes by
// further down.
constexpr auto describe(std::type_identity<Peek>) {
  return record<Peek>("Peek", field("tip", &Peek::tip), field("count", &Peek::count));
}

TEST(JsonAny, MembersAndNumbers) {
  // Six members are written but a occurs twice, so five remain. Of its values -0 and 7, the 7 is
  // kept. The key B sorts before a because 0x42 is less than 0x61.
  auto v = JsonAny::read(R"({"b": 1, "a": -0, "B": 18446744073709551615, "a": 7, "f": 1.0, "n": -1})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->is_object());
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ(v->keys(), (std::vector<std::string_view>{"B", "a", "b", "f", "n"}));  // ascending bytes
  EXPECT_EQ(v->find("a")->as_uint(), 7u);                                       // the later one
  EXPECT_EQ(v->find("B")->as_uint(), 18446744073709551615u);
  // A number written with a fraction is not taken as an unsigned integer, even when its value is
  // whole as in 1.0.
  EXPECT_EQ(v->find("f")->as_uint(), std::nullopt);
  EXPECT_EQ(v->find("n")->as_uint(), std::nullopt);
  EXPECT_FALSE(v->find("missing"));
  EXPECT_FALSE(v->find("b")->find("b"));

  auto zero = JsonAny::read("-0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->as_uint(), std::nullopt);  // signed, though records read it as 0
  EXPECT_EQ(JsonAny::read("0")->as_uint(), 0u);

  auto list = JsonAny::read("\xef\xbb\xbf[\"x\", 2]");  // after a byte order mark
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(list->element(0).as_string(), "x");
  EXPECT_EQ(list->element(1).as_string(), std::nullopt);
  EXPECT_EQ(list->dump(), "[\"x\",2]");
  EXPECT_EQ(*list, *JsonAny::read(list->dump()));
}

TEST(JsonAny, AMemberOfAnotherTypeIsNotThere) {
  struct Case {
    std::string text;
    // Whether has() should report each field after the partial read.
    bool tip, count;
  };
  const Case cases[] = {
      {R"({"tip": "t", "count": 3})", true, true},
      {R"({"tip": 5, "count": "3"})", false, false},
      {R"({"count": -0, "other": [[]]})", false, true},
      {R"({"count": 3.0})", false, false},
      {R"(["t", 3])", false, false},  // an array has no members
      {R"("t")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = JsonAny::read(c.text);
    ASSERT_TRUE(v) << v.error().message;
    // read_partial gives a result even when nothing fits. A member of the wrong type does not fail
    // the read and does not stop the other field from being filled.
    const auto p = read_partial<Peek>(*v);
    EXPECT_EQ(p.has(&Peek::tip), c.tip);
    EXPECT_EQ(p.has(&Peek::count), c.count);
  }
}

TEST(JsonAny, NestingLimitAndInvalidText) {
  struct Case {
    std::string text;
    size_t depth;
    std::optional<JsonAnyError::Kind> error;
    std::string message;  // exact when given
  };
  const Case cases[] = {
      {"[[]]", 2, std::nullopt, ""},
      {"[[[]]]", 2, JsonAnyError::Kind::TooDeep, "recursion limit exceeded at line 1 column 3"},
      {"{\"a\":\n [\"[[[\\\"{\"]}", 2, std::nullopt, ""},  // brackets in strings do not nest
      {"{\"a\":\n [{\"b\": 1}]}", 2, JsonAnyError::Kind::TooDeep, "recursion limit exceeded at line 2 column 3"},
      {std::string(5000, '[') + std::string(5000, ']'), kNoDepthLimit, std::nullopt, ""},
      {"[1,]", kNoDepthLimit, JsonAnyError::Kind::Invalid,
       "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal"},
      {"\"\xff\"", kNoDepthLimit, JsonAnyError::Kind::Invalid, ""},
      {"[1] [2]", kNoDepthLimit, JsonAnyError::Kind::Invalid, ""},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters because one row is 10,000 brackets long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = JsonAny::read(c.text, c.depth);
    if (!c.error) {
      EXPECT_TRUE(v) << v.error().message;
      // Nothing is left to check, and reading v.error() below needs a failed result.
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, *c.error);
    // Rows with an empty message pin down only the kind of error.
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace quintaros::types
