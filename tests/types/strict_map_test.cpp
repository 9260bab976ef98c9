/*
 * Exercises the stricter record options and text-keyed maps: refusing unknown or repeated keys,
 * leaving a field out of JSON when it holds a chosen value, and reading maps back. The record
 * structs each pair with a describe overload that lists their fields, and the readers and writers
 * work from that list. Refusals go through check, which feeds one text to a text reader and a tree
 * reader and expects the same message. Repeated keys are tested apart from it, since a parsed
 * nlohmann::json object holds one entry per key.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::types {
namespace {

struct Pair {
  std::string a;
  uint64_t b = 0;
  bool operator==(const Pair&) const = default;
};
// The order here is visible outside: it sets the order of names in the "expected" message and the
// positions in the array form, where ["x",1] fills a and then b. Only b may be absent.
constexpr auto describe(std::type_identity<Pair>) {
  return strict_record<Pair>("Pair", field("a", &Pair::a), defaulted_field("b", &Pair::b));
}

struct Book {
  std::map<std::string, Pair> entries;
  bool operator==(const Book&) const = default;
};
constexpr auto describe(std::type_identity<Book>) {
  return strict_record<Book>("Book", defaulted_field("entries", &Book::entries));
}

struct Loose {
  uint64_t x = 0;
  bool operator==(const Loose&) const = default;
};
constexpr auto describe(std::type_identity<Loose>) { return record<Loose>("Loose", field("x", &Loose::x)); }

// The omittable fields stand on both sides of one that is always written, so the tests catch a
// comma placed by field position instead of by what was already written.
struct Flagged {
  bool first = false;
  uint64_t n = 0;
  bool last = false;
  bool operator==(const Flagged&) const = default;
};
constexpr bool is_false(const bool& b) { return !b; }
// The defaults matter for reading: a key that was left out on writing must come back as false, not
// as a missing field.
constexpr auto describe(std::type_identity<Flagged>) {
  return record<Flagged>("Flagged", omitted_when(defaulted_field("first", &Flagged::first), is_false),
                         field("n", &Flagged::n), omitted_when(defaulted_field("last", &Flagged::last), is_false));
}

struct Case {
  std::string text;
  std::string error;  // empty: reads
};

// The text reader and both tree readers agree on every refusal, the text reader adding
// its position.
void check(const std::vector<Case>& cases, auto read_text, auto read_value) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = read_text(c.text);
    // This parse throws on malformed text, so each case must be well-formed JSON even when its
    // reading is refused.
    auto v = read_value(nlohmann::json::parse(c.text));
    if (c.error.empty()) {
      // The streamed error is evaluated only if the expectation fails, so error() is not called on
      // a result that holds a value.
      EXPECT_TRUE(t.has_value()) << t.error().to_string();
      EXPECT_TRUE(v.has_value()) << v.error().to_string();
      continue;
    }
    // ASSERT leaves check at once, before error() is called on a result that has none; the
    // remaining cases are then not run.
    ASSERT_FALSE(t.has_value());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(t.error().message, c.error);
    EXPECT_EQ(v.error().message, c.error);
  }
}

TEST(StrictRecord, UnknownKeysAreRefusedWithTheExpectedNames) {
  check(
      {
          {R"({"a":"x","b":1})", ""},
          {R"({"a":"x"})", ""},
          {R"({"a":"x","c":1})", "unknown field `c`, expected `a` or `b`"},
          {R"({"c":{"deep":[1,2]},"a":"x"})", "unknown field `c`, expected `a` or `b`"},
          {R"(["x",1])", ""},
          {R"(["x"])", ""},
          {R"({})", "missing field `a`"},
      },
      [](const std::string& s) { return from_json<Pair>(s); },
      [](const nlohmann::json& j) { return from_json_value<Pair>(j); });
  // A record of one field names it alone; a plain record still skips strangers.
  EXPECT_EQ(from_json<Book>(R"({"x":1})").error().message, "unknown field `x`, expected `entries`");
  EXPECT_EQ(from_json<Loose>(R"({"x":1,"y":2})"), Loose{1});
}

TEST(StrictRecord, RepeatedKeyIsRefusedInTextAndBufferedContent) {
  EXPECT_EQ(from_json<Pair>(R"({"a":"x","a":"y"})").error().message, "duplicate field `a`");
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  // Assigning through operator[] would replace the first "a"; appending keeps both entries, so the
  // reader really meets a repeated key.
  append_content_entry(content, "a", "x");
  append_content_entry(content, "a", "y");
  EXPECT_EQ(from_json_content<Pair>(content).error().message, "duplicate field `a`");
}

TEST(OmittedField, LeftOutOfBothJsonWritersOnlyForItsValue) {
  EXPECT_EQ(to_json_string(Flagged{false, 3, false}), R"({"n":3})");
  EXPECT_EQ(to_json_string(Flagged{true, 3, false}), R"({"first":true,"n":3})");
  EXPECT_EQ(to_json_string(Flagged{false, 3, true}), R"({"n":3,"last":true})");
  EXPECT_EQ(to_json_pretty(Flagged{false, 3, true}), "{\n  \"n\": 3,\n  \"last\": true\n}");
  EXPECT_EQ(to_json_value(Flagged{false, 3, false}).dump(), R"({"n":3})");
  // The debug text still shows fields that the JSON writers leave out.
  EXPECT_EQ(debug_text(Flagged{}), "Flagged { first: false, n: 0, last: false }");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(from_json<Flagged>(R"({"n":3,"last":true})"), (Flagged{false, 3, true}));
}

TEST(TextKeyedMap, WrittenInKeyOrderAndReadBack) {
  Book book;
  // Inserted before "alpha" so that the expected text tells key order from insertion order.
  book.entries["zeta"] = {"z", 2};
  book.entries["alpha"] = {"a\"q", 1};
  EXPECT_EQ(to_json_string(book), R"({"entries":{"alpha":{"a":"a\"q","b":1},"zeta":{"a":"z","b":2}}})");
  EXPECT_EQ(to_json_pretty(Book{}), "{\n  \"entries\": {}\n}");
  EXPECT_EQ(to_json_pretty(book),
            "{\n  \"entries\": {\n    \"alpha\": {\n      \"a\": \"a\\\"q\",\n      \"b\": 1\n    },\n"
            "    \"zeta\": {\n      \"a\": \"z\",\n      \"b\": 2\n    }\n  }\n}");
  EXPECT_EQ(from_json<Book>(to_json_string(book)), book);
  EXPECT_EQ(from_json_value<Book>(to_json_value(book)), book);
  EXPECT_EQ(debug_text(book), R"(Book { entries: {"alpha": Pair { a: "a\"q", b: 1 }, "zeta": Pair { a: "z", b: 2 }} })");
}

// Map keys follow a different rule from record fields: a repeated key replaces the earlier entry,
// where a repeated field is an error. Both the text reader and the buffered content reader must do
// so.
TEST(TextKeyedMap, LaterEntryWinsAndNonObjectsAreRefused) {
  auto twice = from_json<Book>(R"({"entries":{"k":{"a":"first"},"k":{"a":"second"}}})");
  ASSERT_TRUE(twice.has_value()) << twice.error().to_string();
  ASSERT_EQ(twice->entries.size(), 1u);
  EXPECT_EQ(twice->entries.at("k").a, "second");

  nlohmann::ordered_json content = nlohmann::ordered_json::parse(R"({"entries":{}})");
  append_content_entry(content["entries"], "k", nlohmann::ordered_json::parse(R"({"a":"first"})"));
  append_content_entry(content["entries"], "k", nlohmann::ordered_json::parse(R"({"a":"second"})"));
  EXPECT_EQ(from_json_content<Book>(content)->entries.at("k").a, "second");

  // An error inside an entry comes up unchanged: the stray `q` is reported with the names of
  // Pair's fields, without the map key or `entries`.
  check(
      {
          {R"({"entries":[]})", "invalid type: sequence, expected a map"},
          {R"({"entries":5})", "invalid type: integer `5`, expected a map"},
          {R"({"entries":{"k":{"a":"x","q":0}}})", "unknown field `q`, expected `a` or `b`"},
      },
      [](const std::string& s) { return from_json<Book>(s); },
      [](const nlohmann::json& j) { return from_json_value<Book>(j); });
}

}  // namespace
}  // namespace quintaros::types
