// The generic value's reading rules that the file readers rely on: which of two members
// with one key counts, how numbers read, the nesting limit, and members read as records.
#include "types/json_generic.h"

#include <gtest/gtest.h>

#include <string>

namespace quintaros::types {
namespace {

// Target record for the partial reads below; one text field and one unsigned field are enough to
// show a match and a mismatch of each.
struct Peek {
  std::string tip;
  uint64_t count = 0;
};

// Gives the JSON key for each field. The pointers to members are the same ones later passed to
// has().
constexpr auto describe(std::type_identity<Peek>) {
  return record<Peek>("Peek", field("tip", &Peek::tip), field("count", &Peek::count));
}

// The text holds six members with a repeated key. The repeat replaces the earlier value instead of
// adding an entry, hence a size of 5 and a value of 7 for a.
TEST(GenericJson, MembersAndNumbers) {
  auto v = GenericJson::parse(R"({"b": 1, "a": -0, "B": 18446744073709551615, "a": 7, "f": 1.0, "n": -1})");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->is_object());
  EXPECT_EQ(v->size(), 5u);
  EXPECT_EQ(v->keys(), (std::vector<std::string_view>{"B", "a", "b", "f", "n"}));  // ascending bytes
  EXPECT_EQ(v->find("a")->as_uint(), 7u);                                       // the later one
  // The largest 64-bit unsigned number must survive exactly; passing it through a double would
  // round it to 2^64.
  EXPECT_EQ(v->find("B")->as_uint(), 18446744073709551615u);
  EXPECT_EQ(v->find("f")->as_uint(), std::nullopt);
  EXPECT_EQ(v->find("n")->as_uint(), std::nullopt);
  EXPECT_FALSE(v->find("missing"));
  // The member b is the number 1, and a lookup inside a number finds nothing.
  EXPECT_FALSE(v->find("b")->find("b"));

  auto zero = GenericJson::parse("-0");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->as_uint(), std::nullopt);  // signed, though records read it as 0
  EXPECT_EQ(GenericJson::parse("0")->as_uint(), 0u);

  auto list = GenericJson::parse("\xef\xbb\xbf[\"x\", 2]");  // after a byte order mark
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(list->element(0).as_string(), "x");
  EXPECT_EQ(list->element(1).as_string(), std::nullopt);
  EXPECT_EQ(list->dump(), "[\"x\",2]");
  // Writing and reading again gives an equal value, though the byte order mark and the space are
  // gone from the text.
  EXPECT_EQ(*list, *GenericJson::parse(list->dump()));
}

// A field counts as present only if its member exists and reads as the field's type: "3" in quotes
// and 3.0 are both no count.
TEST(GenericJson, AMemberOfAnotherTypeIsNotThere) {
  struct Case {
    std::string text;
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
    auto v = GenericJson::parse(c.text);
    ASSERT_TRUE(v) << v.error().message;
    // Reading an array or a bare string this way still yields a result, with both fields absent.
    const auto p = read_partial<Peek>(*v);
    EXPECT_EQ(p.has(&Peek::tip), c.tip);
    EXPECT_EQ(p.has(&Peek::count), c.count);
  }
}

TEST(GenericJson, NestingLimitAndInvalidText) {
  struct Case {
    std::string text;
    // With a limit of 2, [[]] reads and [[[]]] fails at its third bracket, column 3.
    size_t depth;
    // No value means that the text must parse.
    std::optional<GenericJsonError::Kind> error;
    std::string message;  // exact when given
  };
  const Case cases[] = {
      {"[[]]", 2, std::nullopt, ""},
      {"[[[]]]", 2, GenericJsonError::Kind::TooDeep, "recursion limit exceeded at line 1 column 3"},
      {"{\"a\":\n [\"[[[\\\"{\"]}", 2, std::nullopt, ""},  // brackets in strings do not nest
      {"{\"a\":\n [{\"b\": 1}]}", 2, GenericJsonError::Kind::TooDeep, "recursion limit exceeded at line 2 column 3"},
      {std::string(5000, '[') + std::string(5000, ']'), kNoDepthLimit, std::nullopt, ""},
      {"[1,]", kNoDepthLimit, GenericJsonError::Kind::Invalid,
       "parse error at line 1, column 4: syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
       "literal"},
      {"\"\xff\"", kNoDepthLimit, GenericJsonError::Kind::Invalid, ""},
      {"[1] [2]", kNoDepthLimit, GenericJsonError::Kind::Invalid, ""},
  };
  for (const auto& c : cases) {
    // Keeps the trace short for the row of 5,000 nested lists.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = GenericJson::parse(c.text, c.depth);
    if (!c.error) {
      EXPECT_TRUE(v) << v.error().message;
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, *c.error);
    // Where no message is given, the wording is left open and the kind alone decides.
    if (!c.message.empty()) {
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace quintaros::types
