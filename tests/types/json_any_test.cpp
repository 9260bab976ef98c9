#include "types/json_any.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quintaros::types {
namespace {

TEST(JsonAny, ValuesAndWhatTheyReadAs) {
  struct Case {
    std::string name;
    JsonAny value;
    std::string dump;
    std::optional<uint64_t> as_uint;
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
    auto again = JsonAny::parse(c.dump);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->dump(), c.dump);
  }
}

TEST(JsonAny, AMemberOutlivesTheValueItCameFrom) {
  std::optional<JsonAny> inner;
  {
    auto v = JsonAny::parse(R"({"a":{"b":[1,{"c":"d"}]},"e":2})");
    ASSERT_TRUE(v);
    inner = v->find("a");
    EXPECT_FALSE(v->find("b"));
    EXPECT_FALSE(JsonAny(3).find("a"));
  }
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->dump(), R"({"b":[1,{"c":"d"}]})");
  EXPECT_EQ(inner->dump_pretty(), "{\n  \"b\": [\n    1,\n    {\n      \"c\": \"d\"\n    }\n  ]\n}");
  EXPECT_EQ(*inner, *JsonAny::parse(R"({ "b" : [1, {"c": "d"}] })"));
  EXPECT_FALSE(*inner == JsonAny::object({}));
}

}  // namespace
}  // namespace quintaros::types
