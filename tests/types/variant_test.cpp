// Enumerations with data, in both tagging styles, through every writer and reader.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "record_fixtures.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::types::testing {

// Externally tagged: a unit variant, a record, a scalar and a second unit variant.
struct Ping : UnitVariant {};
// An empty type of its own rather than a second Ping, so the two unit variants differ by
// alternative index, 0 against 3, and by name.
struct Stop : UnitVariant {};
using Msg = std::variant<Ping, Note, uint32_t, Stop>;
// Names pair with the alternatives of Msg by position: "count" is entry 2, where uint32_t stands.
// Reorder the variant, this table and the debug table together, or values are written under
// another variant's name.
inline constexpr std::string_view kMsgJson[] = {"ping", "note", "count", "stop"};
inline constexpr std::string_view kMsgDebug[] = {"Ping", "Note", "Count", "Stop"};
inline constexpr EnumNames kMsgNames{"Msg", kMsgJson, kMsgDebug};

// Internally tagged on "type".
struct GetTip : UnitVariant {};
struct GetBlocks {
  uint64_t from = 0;
  uint32_t count = 0;
  // Comparing two variants compares the alternatives they hold, so EXPECT_EQ on a Request needs
  // this equality.
  bool operator==(const GetBlocks&) const = default;
};
constexpr auto describe(std::type_identity<GetBlocks>) {
  // The order given here is the order of the keys in written text and of the elements in the array
  // form: ["get_blocks",5,2] reads as from 5 and count 2.
  return record<GetBlocks>("GetBlocks", field("from", &GetBlocks::from), field("count", &GetBlocks::count));
}
using Request = std::variant<GetTip, GetBlocks, Note>;
inline constexpr std::string_view kRequestJson[] = {"get_tip", "get_blocks", "note"};
inline constexpr std::string_view kRequestDebug[] = {"GetTip", "GetBlocks", "Note"};
inline constexpr EnumNames kRequestNames{"Request", kRequestJson, kRequestDebug};
// Request and Shape share this key, and no payload record here has a field of the same name, which
// would clash with the tag in the one object they share.
inline constexpr std::string_view kTypeTag = "type";

// A record holding one of each, to see positions given by the enclosing object.
struct Envelope {
  Msg msg;
  std::vector<Request> requests;
  bool operator==(const Envelope&) const = default;
};
constexpr auto describe(std::type_identity<Envelope>) {
  return record<Envelope>("Envelope", field("msg", &Envelope::msg), defaulted_field("requests", &Envelope::requests));
}

// Internally tagged, with payload keys on both sides of the tag in byte order.
struct Span {
  uint64_t count = 0;
  uint64_t width = 0;
  bool operator==(const Span&) const = default;
};
constexpr auto describe(std::type_identity<Span>) {
  // Width is described before count, the reverse of byte order, so a writer that merely followed
  // the record could not pass for one that sorts. Sorted, the tag falls between the two: count,
  // type, width.
  return record<Span>("Span", field("width", &Span::width), field("count", &Span::count));
}
using Shape = std::variant<GetTip, Span>;
inline constexpr std::string_view kShapeJson[] = {"get_tip", "span"};
inline constexpr std::string_view kShapeDebug[] = {"GetTip", "Span"};
inline constexpr EnumNames kShapeNames{"Shape", kShapeJson, kShapeDebug};

}  // namespace quintaros::types::testing

// These specialisations have to come before anything that would instantiate Codec for the same
// types, and in a namespace that encloses the template, which is why the testing namespace is
// closed first. The bases supply all the behaviour.
template <>
struct quintaros::types::Codec<quintaros::types::testing::Shape>
    : quintaros::types::TaggedVariantCodec<quintaros::types::testing::Shape, quintaros::types::testing::kShapeNames,
                                           quintaros::types::testing::kTypeTag> {};
// No tag key is passed here: in this style the variant's own name is the object's only key, as in
// {"count":7}.
template <>
struct quintaros::types::Codec<quintaros::types::testing::Msg>
    : quintaros::types::VariantCodec<quintaros::types::testing::Msg, quintaros::types::testing::kMsgNames> {};
template <>
struct quintaros::types::Codec<quintaros::types::testing::Request>
    : quintaros::types::TaggedVariantCodec<quintaros::types::testing::Request, quintaros::types::testing::kRequestNames,
                                           quintaros::types::testing::kTypeTag> {};

namespace quintaros::types {
namespace {

using testing::Bundle;
using testing::counting_sig;
using testing::Envelope;
using testing::GetBlocks;
using testing::GetTip;
using testing::Msg;
using testing::Note;
using testing::Ping;
using testing::Request;
using testing::Shape;
using testing::Span;
using testing::Stop;

// Only text and n are set. The other fields keep their defaults, which the expected texts show as
// an empty list, false and 0.
Note small_note() {
  Note n;
  n.text = "hi";
  n.n = 1;
  return n;
}
// The text form of small_note(), kept apart so it can be nested under "note". Change the two
// together.
const std::string kNoteJson = R"({"text":"hi","n":1,"data":[],"flag":false,"big":0})";

struct Case {
  std::string text;
  std::string error;  // empty: must read
};

// T cannot be deduced from the arguments, so callers spell it out while Read is deduced. An
// accepted text is checked only for being accepted; tests that care about the value compare it
// themselves.
template <class T, class Read>
void run(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<T, JsonError> r = read(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      // Stops before error() is called on a result that has none, which would be undefined. ASSERT
      // returns from this function alone: the remaining cases are skipped, but the calling test
      // carries on.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// The type travels as a std::type_identity argument because a lambda's template parameter cannot
// be named in an ordinary call. The result is a plain callable from string to reader result, as
// run() expects.
auto from_text = []<class T>(std::type_identity<T>) {
  return [](const std::string& s) { return from_json<T>(s); };
};
// The text is parsed by nlohmann first, so the reader under test sees a tree with no positions.
// Malformed text would throw from parse instead of giving a JsonError, so cases for this reader
// must be valid JSON.
auto from_value = []<class T>(std::type_identity<T>) {
  return [](const std::string& s) { return from_json_value<T>(nlohmann::json::parse(s)); };
};

// Each row goes out through the compact, debug, binary and value writers, then back through the
// text, value, content and binary readers. One table therefore pins both directions of every form.
TEST(ExternallyTagged, EveryWriterGivesTheVariantItsForm) {
  struct Row {
    Msg value;
    std::string json, debug;
    Bytes binary;
  };
  // The binary form starts with the alternative's index as four bytes, low byte first, then the
  // payload. Count(7) is 2,0,0,0 and then 7,0,0,0, while the unit variants are the index alone.
  const std::vector<Row> rows = {
      {Ping{}, R"("ping")", "Ping", {0, 0, 0, 0}},
      {Stop{}, R"("stop")", "Stop", {3, 0, 0, 0}},
      {uint32_t{7}, R"({"count":7})", "Count(7)", {2, 0, 0, 0, 7, 0, 0, 0}},
      {small_note(), R"({"note":)" + kNoteJson + "}",
       R"(Note(Note { text: "hi", n: Some(1), data: [], flag: false, big: 0 }))",
       // index 1; text: u64 2, "hi"; n: Some, u32 1; data: u64 0; flag: 0; big: u64 0
       {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i', 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(to_json_string(row.value), row.json);
    EXPECT_EQ(debug_text(row.value), row.debug);
    EXPECT_EQ(to_binary(row.value), row.binary);
    // Compared as parsed values, so key order plays no part here; the string comparison above is
    // what pins the order.
    EXPECT_EQ(to_json_value(row.value), nlohmann::json::parse(row.json));
    // A std::expected equals a plain value only when it holds one and the two are equal, so a
    // reader error fails these lines too.
    EXPECT_EQ(from_json<Msg>(row.json), row.value);
    EXPECT_EQ(from_json_value<Msg>(nlohmann::json::parse(row.json)), row.value);
    EXPECT_EQ(from_json_content<Msg>(nlohmann::ordered_json::parse(row.json)), row.value);
    EXPECT_EQ(from_binary<Msg>(row.binary), row.value);
  }
  EXPECT_EQ(to_json_pretty(Msg{uint32_t{7}}), "{\n  \"count\": 7\n}");
}

// Columns count from 1, and a value that was read but refused is blamed at its last byte: in
// {"count":"7"} the closing quote is column 12. 4294967296 is one more than a u32 holds. A bare
// "count" at the top level gets no position at all, while the same mistake inside an Envelope
// does.
TEST(ExternallyTagged, TextReaderMessages) {
  run<Msg>({
               {R"({"ping":null})", ""},
               {R"( { "count" : 7 } )", ""},
               {R"("count")", "invalid type: unit variant, expected newtype variant"},
               {R"({"ping":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
               {R"({"nope":1})", "unknown variant `nope`, expected one of `ping`, `note`, `count`, `stop` at line 1 column 7"},
               {R"({"count":7,"stop":null})", "expected value at line 1 column 10"},
               {R"({"count":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 12"},
               {R"({"count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
               {R"({"count":7)", "EOF while parsing an object at line 1 column 10"},
               {R"({"note":[]})", "invalid length 1, expected struct Note with 5 elements at line 1 column 10"},
               {"7", "expected value at line 1 column 1"},
               {"", "EOF while parsing a value at line 1 column 0"},
               {R"({})", "expected value at line 1 column 2"},
           },
           from_text(std::type_identity<Msg>{}));
}

// Both readers work on parsed trees, so they share one table of messages without positions. The
// object must hold exactly one key: none and two are refused with the same words, where the text
// reader reports a missing value for {}.
TEST(ExternallyTagged, ValueAndContentReaderMessages) {
  const std::vector<Case> cases = {
      {R"({"stop":null})", ""},
      {R"("count")", "invalid type: unit variant, expected newtype variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"ping":null,"stop":null})", "invalid value: map, expected map with a single key"},
      {"7", "invalid type: integer `7`, expected string or map"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"nope":1})", "unknown variant `nope`, expected one of `ping`, `note`, `count`, `stop`"},
      {R"({"ping":1})", "invalid type: integer `1`, expected unit"},
  };
  run<Msg>(cases, from_value(std::type_identity<Msg>{}));
  run<Msg>(cases, [](const std::string& s) { return from_json_content<Msg>(nlohmann::ordered_json::parse(s)); });
  // Only buffered content takes an empty map as the unit value.
  EXPECT_EQ(from_json_value<Msg>(nlohmann::json::parse(R"({"ping":{}})")).error().to_string(),
            "invalid type: map, expected unit");
  EXPECT_EQ(from_json_content<Msg>(nlohmann::ordered_json::parse(R"({"ping":{}})")), Msg{Ping{}});
}

// Index 4 is the first one past the four alternatives.
TEST(ExternallyTagged, BinaryIndexOutOfRangeAndShortPayload) {
  EXPECT_EQ(from_binary<Msg>(Bytes{4, 0, 0, 0}).error().to_string(),
            "invalid value: integer `4`, expected variant index 0 <= i < 4");
  // Index 2 promises a four-byte u32 but a single byte follows. The next line cuts the index
  // itself short, and both give the same message.
  EXPECT_EQ(from_binary<Msg>(Bytes{2, 0, 0, 0, 7}).error().to_string(), "io error: unexpected end of file");
  EXPECT_EQ(from_binary<Msg>(Bytes{2, 0, 0}).error().to_string(), "io error: unexpected end of file");
}

// The string writer keeps the record's order after the tag. The value writer builds a
// nlohmann::json, whose objects are sorted by key, so its dump has a separate expectation: for
// GetBlocks{5, 2} the tag moves from first to last.
TEST(InternallyTagged, WritersPutTheTagFirstAndTheFieldsBesideIt) {
  struct Row {
    Request value;
    std::string json, sorted, debug;
  };
  const std::vector<Row> rows = {
      {GetTip{}, R"({"type":"get_tip"})", R"({"type":"get_tip"})", "GetTip"},
      {GetBlocks{5, 2}, R"({"type":"get_blocks","from":5,"count":2})", R"({"count":2,"from":5,"type":"get_blocks"})",
       "GetBlocks(GetBlocks { from: 5, count: 2 })"},
      {small_note(), R"({"type":"note","text":"hi","n":1,"data":[],"flag":false,"big":0})",
       R"({"big":0,"data":[],"flag":false,"n":1,"text":"hi","type":"note"})",
       R"(Note(Note { text: "hi", n: Some(1), data: [], flag: false, big: 0 }))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    EXPECT_EQ(to_json_string(row.value), row.json);
    EXPECT_EQ(to_json_value(row.value).dump(), row.sorted);
    EXPECT_EQ(debug_text(row.value), row.debug);
    EXPECT_EQ(from_json<Request>(row.json), row.value);
    EXPECT_EQ(from_json_value<Request>(nlohmann::json::parse(row.json)), row.value);
  }
  EXPECT_EQ(to_json_pretty(Request{GetBlocks{5, 2}}), "{\n  \"type\": \"get_blocks\",\n  \"from\": 5,\n  \"count\": 2\n}");
  EXPECT_EQ(to_json_pretty(Request{GetTip{}}), "{\n  \"type\": \"get_tip\"\n}");
}

// The tag may follow the payload's keys, so the rest has to be held until the variant is known. A
// bad tag is still reported where it stands: in {"type":"nope",...} column 14 is the closing quote
// of "nope", well before the object ends. In the array form the first element is the tag and is
// left out of the count, so ["get_blocks",5,2,1] has length 3.
TEST(InternallyTagged, TextReaderBuffersThenReadsThePayloadWithoutPosition) {
  const std::string unknown = "unknown variant `nope`, expected one of `get_tip`, `get_blocks`, `note`";
  run<Request>(
      {
          {R"({"from":5,"type":"get_blocks","count":2})", ""},
          {R"({"type":"get_tip","extra":[1,{"a":[-1,2.5,"x",null,true]}]})", ""},
          {R"(["get_blocks",5,2])", ""},
          {R"(["get_tip"])", ""},
          // A unit variant's array holds the tag alone; an object's other keys are skipped.
          {R"(["get_tip",1,2,3])", "invalid length 3, expected 0 elements in sequence"},
          {R"({"type":"nope","from":[1,2,3]})", unknown + " at line 1 column 14"},
          {R"({"from":5})", "missing field `type` at line 1 column 10"},
          {R"([])", "missing field `type` at line 1 column 2"},
          {R"({"type":"get_tip","type":"get_tip"})", "duplicate field `type` at line 1 column 24"},
          {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
          {R"("get_tip")", "invalid type: string \"get_tip\", expected internally tagged enum Request at line 1 column 9"},
          {"null", "invalid type: unit value, expected internally tagged enum Request at line 1 column 4"},
          // Errors in the buffered payload carry no position.
          {R"({"type":"get_blocks","from":5})", "missing field `count`"},
          {R"({"type":"get_blocks","from":5,"count":2,"from":6})", "duplicate field `from`"},
          {R"({"type":"get_blocks","from":"x","count":2})", "invalid type: string \"x\", expected u64"},
          {R"({"type":"get_blocks","from":1.5,"count":2})", "invalid type: floating point `1.5`, expected u64"},
          {R"({"type":"get_blocks","from":-1,"count":2})", "invalid value: integer `-1`, expected u64"},
          {R"(["get_blocks",5,2,1])", "invalid length 3, expected 2 elements in sequence"},
          {R"(["get_blocks",5])", "invalid length 1, expected struct GetBlocks with 2 elements"},
          // Syntax errors while buffering do carry one.
          {R"({"type":"get_tip","x":[1,}]})", "expected value at line 1 column 26"},
          {R"({"type":"get_tip","x":"a)", "EOF while parsing a string at line 1 column 24"},
          {R"({"type":"get_tip"} x)", "trailing characters at line 1 column 20"},
      },
      from_text(std::type_identity<Request>{}));
}

// Buffering recurses into values that no field asked for, so the depth limit must hold there as
// well, even under a key that GetTip then skips.
TEST(InternallyTagged, BufferingKeepsTheNestingLimit) {
  const std::string prefix = R"({"type":"get_tip","x":)";
  // Brackets are balanced for every depth, so depth is the one thing that can make these texts
  // fail.
  auto nested = [&](int depth) { return prefix + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  // The object is one level; 126 arrays inside it still fit within 127.
  EXPECT_TRUE(from_json<Request>(nested(126)));
  // The prefix is 22 bytes, so the error lands on column 149, the 127th opening bracket and the
  // first that would make level 128.
  EXPECT_EQ(from_json<Request>(nested(127)).error().to_string(),
            fmt::format("recursion limit exceeded at line 1 column {}", prefix.size() + 127));
}

// The wording matches the text reader's without the positions. Repeated keys are not tried, since
// a nlohmann::json object holds one entry per key. For a unit variant, extra object keys are
// ignored but an extra array element is counted, even a null.
TEST(InternallyTagged, ValueReaderMessages) {
  run<Request>(
      {
          {R"({"count":2,"from":5,"type":"get_blocks"})", ""},
          {R"({"type":"nope"})", "unknown variant `nope`, expected one of `get_tip`, `get_blocks`, `note`"},
          {R"({"from":5})", "missing field `type`"},
          {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
          {R"("x")", "invalid type: string \"x\", expected internally tagged enum Request"},
          {R"({"type":"get_blocks","from":5})", "missing field `count`"},
          {R"(["get_blocks",5,2,1])", "invalid length 3, expected 2 elements in sequence"},
          {R"({"type":"get_tip","from":5})", ""},
          {R"(["get_tip"])", ""},
          {R"(["get_tip",null])", "invalid length 1, expected 0 elements in sequence"},
      },
      from_value(std::type_identity<Request>{}));
  // Buffered content may also name the variant by its index.
  EXPECT_EQ(from_json_content<Request>(nlohmann::ordered_json::parse(R"({"type":0})")), Request{GetTip{}});
  // Request has three alternatives, so 3 is the first index out of range.
  EXPECT_EQ(from_json_content<Request>(nlohmann::ordered_json::parse(R"({"type":3})")).error().to_string(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// Errors that carry no position of their own get one from the record around them. It is the byte
// after the offending value: "count" ends at column 14 and is reported at 15, and the inner object
// ends at column 47 and is reported at 48.
TEST(EnumerationsInRecords, TheEnclosingObjectGivesThePosition) {
  Envelope e{uint32_t{9}, {GetTip{}, GetBlocks{1, 2}}};
  const std::string text = R"({"msg":{"count":9},"requests":[{"type":"get_tip"},{"type":"get_blocks","from":1,"count":2}]})";
  EXPECT_EQ(to_json_string(e), text);
  EXPECT_EQ(from_json<Envelope>(text), e);
  EXPECT_EQ(from_json_value<Envelope>(to_json_value(e)), e);
  EXPECT_EQ(debug_text(e), "Envelope { msg: Count(9), requests: [GetTip, GetBlocks(GetBlocks { from: 1, count: 2 })] }");
  run<Envelope>(
      {
          {R"({"msg":"count"})", "invalid type: unit variant, expected newtype variant at line 1 column 15"},
          {R"({"msg":"ping","requests":[{"type":"get_blocks"}]})", "missing field `from` at line 1 column 48"},
      },
      from_text(std::type_identity<Envelope>{}));
}

// The ascending writer streams what a generic value dumps: keys sorted at every level,
// a tag among its payload's keys, escapes and absent optionals alike.
TEST(AscendingWriter, WritesTheBytesOfTheValueDump) {
  Bundle b;
  b.network = NetworkId::Devnet;
  b.id.bytes[0] = 200;
  b.sigs = {counting_sig(), crypto::SchnorrSig{}};
  // The first text mixes characters that JSON must escape with a slash and a two-byte UTF-8
  // letter. It has to stay well-formed, because dump() throws on invalid UTF-8. The largest u64
  // would lose digits if either writer went through a double.
  b.notes = {Note{"q\"\\\n\x01/\xc3\xa9", std::nullopt, {0, 9, 255}, true, UINT64_MAX}, Note{}};
  const Envelope envelope{Note{"n", 3, {}, false, 0}, {GetTip{}, GetBlocks{1, 2}, Note{"x", 1, {7}, true, 2}}};
  // One element for each alternative of Msg, so a new variant needs a new element here.
  const std::vector<Msg> every_msg = {Ping{}, Note{}, uint32_t{4}, Stop{}};
  const std::vector<Shape> shapes = {Span{3, 4}, GetTip{}};
  // The first text of each pair comes from the ascending writer, the second from the value dump
  // that serves as reference. Both are computed while the table is built, before any trace is in
  // place.
  const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
      {"nested records, lists, an enumeration, an optional both ways", {to_json_ascending(b), to_json_value(b).dump()}},
      {"externally and internally tagged variants", {to_json_ascending(envelope), to_json_value(envelope).dump()}},
      {"every externally tagged form", {to_json_ascending(every_msg), to_json_value(every_msg).dump()}},
      {"a tag between its payload's keys, and alone", {to_json_ascending(shapes), to_json_value(shapes).dump()}},
  };
  for (const auto& [what, texts] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(texts.first, texts.second);
  }
  // Spelled out as a literal, because the comparisons above would still pass if both writers got
  // the order wrong in the same way.
  EXPECT_EQ(to_json_ascending(std::vector<Shape>{Span{3, 4}}), R"([{"count":3,"type":"span","width":4}])");
}

}  // namespace
}  // namespace quintaros::types
