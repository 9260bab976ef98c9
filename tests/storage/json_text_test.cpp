// Generic JSON reading at the files' nesting limit: the limit, trailing text, and errors that name their place.
#include <gtest/gtest.h>

#include "storage/json_text.h"
#include "types/json_any.h"

namespace quintaros::storage {
namespace {

TEST(JsonText, NestingLimitTrailingTextAndPositions) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses; else the start of the message
  };
  const std::vector<Case> cases = {
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 129"},
      {"[\"[[[[\"]", ""},  // brackets inside strings do not nest
      {"{\"a\": 1}  \n\t", ""},
      {"{\"a\": 1} x", "parse error at line 1, column 10"},
      {"{\n  \"a\": tru", "parse error at line 2, column 11"},
      {"", "parse error at line 1, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = types::JsonAny::read(c.text, kJsonNestingLimit);
    if (c.error.empty()) {
      EXPECT_TRUE(v) << v.error().message;
    } else {
      ASSERT_FALSE(v);
      EXPECT_TRUE(v.error().message.starts_with(c.error)) << v.error().message;
    }
  }
}

// The reader quotes the token it stopped in; a cut text must not be quoted whole, and the
// cut never splits a character.
TEST(JsonText, AQuotedTokenIsCutShort) {
  struct Case {
    std::string text;
    std::string error;  // exact
  };
  const std::vector<Case> cases = {
      {"{\"a\": tru", "parse error at line 1, column 10: syntax error while parsing value - invalid literal; last read: '\"a\": tru'"},
      {"\"" + std::string(100'000, 'a'),
       "parse error at line 1, column 100002: syntax error while parsing value - invalid string: missing closing quote; "
       "last read: '\"" + std::string(47, 'a') + "\u2026' (100001 bytes)"},
      {"\"" + std::string(46, 'a') + "\u00e9\u00e9",
       "parse error at line 1, column 52: syntax error while parsing value - invalid string: missing closing quote; "
       "last read: '\"" + std::string(46, 'a') + "\u2026' (51 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = types::JsonAny::read(c.text, kJsonNestingLimit);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.error);
  }
}

TEST(JsonText, UnsignedIntegersOnly) {
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"0", true}, {"18446744073709551615", true}, {"-1", false}, {"1.0", false}, {"1e2", false}, {"\"1\"", false},
           {"18446744073709551616", false}}) {
    SCOPED_TRACE(text);
    auto v = types::JsonAny::read(text, kJsonNestingLimit);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_uint().has_value(), expected);
  }
}

}  // namespace
}  // namespace quintaros::storage
