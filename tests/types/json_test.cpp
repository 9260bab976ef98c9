/*
 * Checks how records, enumerations and signatures are written as JSON and read back, down to the
 * exact error text and position. Most tests are tables in which a row holds an input and its
 * expected error, and an empty error means that the input must read. SchnorrSig goes through four
 * readers, for text in memory, a byte stream, a generic value and buffered content, and the tables
 * show where their messages differ. Two small enumerations come first, since the message for an
 * unknown name depends on how many names exist. A stream that trickles out a few bytes per read
 * drives the chunked reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixtures.h"
#include "types/genesis_config.h"
#include "types/io.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::types {

// Enumerations with one and with two names: the unknown-variant message lists them differently.
enum class Only { One };
inline constexpr std::string_view kOnlyJson[] = {"one"};
// The one table fills both name slots. The object is constexpr because it is passed to
// UnitEnumCodec as a template argument.
inline constexpr EnumNames kOnlyNames{"Only", kOnlyJson, kOnlyJson};
// A specialization of Codec cannot be declared inside the unnamed namespace below, so the
// enumerations and their names stand outside it. It must also come before the first
// from_json<Only>.
template <>
struct Codec<Only> : UnitEnumCodec<Only, kOnlyNames> {};
enum class Side { Left, Right };
// The JSON names are lower case while the enumerators are not, which lets the tests use Left as an
// unknown name.
inline constexpr std::string_view kSideJson[] = {"left", "right"};
inline constexpr EnumNames kSideNames{"Side", kSideJson, kSideJson};
template <>
struct Codec<Side> : UnitEnumCodec<Side, kSideNames> {};

namespace {

using crypto::SchnorrSig;
using testing::byte_array_json;
using testing::Note;
using testing::Tree;

// 32 digits, 31 commas and 2 brackets make the 65 bytes. The columns expected in many rows below
// are built on this length.
const std::string kZeros = byte_array_json(32);  // 65 bytes

// One row for run_read_cases: a label for the trace, the input and the expected outcome.
struct ReadCase {
  std::string name;
  std::string text;
  std::string error;  // empty: must read
};

// Reads each text as T from memory. A row that must read is checked only for success, so a test
// that cares about the resulting value compares it separately.
template <class T>
void run_read_cases(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    // The text is cut to 200 characters to keep the trace readable.
    SCOPED_TRACE(c.name + ": " + c.text.substr(0, 200));
    auto r = from_json<T>(c.text);
    if (c.error.empty()) {
      // The message operand is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      // A failed ASSERT returns from this helper, not from the calling test: the remaining rows of
      // this call are skipped, and the test goes on after it.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(JsonSchnorrSig, CompactFormAndLengthBounds) {
  SchnorrSig zero;
  EXPECT_EQ(to_json_string(zero), "{\"r\":" + kZeros + ",\"s\":" + kZeros + "}");
  // Two arrays of 65 bytes plus 11 bytes for the braces, the keys, the colons and the comma
  // between them.
  EXPECT_EQ(to_json_string(zero).size(), 141u);
  SchnorrSig full;
  full.r.fill(255);
  full.s.fill(200);
  // 255 and 200 both take three digits, so each array grows to 96 + 31 + 2 = 129 bytes and the
  // whole to 2 * 129 + 11 = 269. These are the upper bounds, as no byte needs more digits.
  EXPECT_EQ(to_json_string(full).size(), 269u);
  EXPECT_EQ(to_json_string(full.r).size(), 129u);
  EXPECT_EQ(to_json_string(zero.r).size(), 65u);
}

TEST(JsonSchnorrSig, ReadingRules) {
  const std::string a = kZeros;
  // Takes 31 + 30 + 2 = 63 bytes, so its closing bracket lies at column 68 after the five bytes
  // that open the record, where the length error is expected.
  std::string r31 = byte_array_json(31);
  // One number too many. After the 32nd number a comma is at column 70, and the byte behind it
  // decides the message: another number gives trailing characters, a closing bracket gives
  // trailing comma, both at column 71.
  std::string r33 = byte_array_json(33);
  // 256 followed by 31 zeros, made by dropping the opening bracket of the shorter array. The
  // length is right, so the value is the only thing to refuse.
  std::string r256 = "[256," + byte_array_json(31).substr(1);
  // The order of keys is free and unknown members are skipped, but a repeated or absent field is
  // an error. A duplicate is reported at the closing quote of the second key: 5 + 65 bytes, a
  // comma and three bytes of key give column 74. Some rows leave off the end of the text, which is
  // fine because the error comes before it.
  run_read_cases<SchnorrSig>({
      {"r then s", "{\"r\":" + a + ",\"s\":" + a + "}", ""},
      {"s before r", "{\"s\":" + a + ",\"r\":" + a + "}", ""},
      {"array form", "[" + a + "," + a + "]", ""},
      {"whitespace everywhere", " \t\n{ \"r\" :\r" + a + " , \"s\": " + a + " }\n ", ""},
      {"unknown keys with any value",
       "{\"x\":{\"a\":[1,{\"b\":null}],\"c\":\"\\u00e9\\\"\"},\"r\":" + a + ",\"y\":[[],-1.5e-3,true],\"s\":" + a + "}",
       ""},
      {"escaped key names a field", "{\"\\u0072\":" + a + ",\"s\":" + a + "}", ""},
      {"only r", "{\"r\":" + a + "}", "missing field `s` at line 1 column 71"},
      {"empty object", "{}", "missing field `r` at line 1 column 2"},
      {"r twice", "{\"r\":" + a + ",\"r\":" + a + ",\"s\":" + a + "}", "duplicate field `r` at line 1 column 74"},
      {"31 numbers", "{\"r\":" + r31 + ",\"s\":" + a + "}",
       "invalid length 31, expected an array of length 32 at line 1 column 68"},
      {"33 numbers", "{\"r\":" + r33 + ",\"s\":" + a + "}", "trailing characters at line 1 column 71"},
      {"surplus empty slot", "{\"r\":" + a.substr(0, 64) + ",]}", "trailing comma at line 1 column 71"},
      {"256", "{\"r\":" + r256 + ",\"s\":" + a + "}", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {"-1", "{\"r\":[-1" + a.substr(2), "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {"1.5", "{\"r\":[1.5" + a.substr(2), "invalid type: floating point `1.5`, expected u8 at line 1 column 9"},
      {"string element", "{\"r\":[\"7\"" + a.substr(2), "invalid type: string \"7\", expected u8 at line 1 column 9"},
      {"string", "\"abc\"", "invalid type: string \"abc\", expected struct SchnorrSig at line 1 column 5"},
      {"null", "null", "invalid type: unit value, expected struct SchnorrSig at line 1 column 4"},
      {"bool", "true", "invalid type: boolean `true`, expected struct SchnorrSig at line 1 column 4"},
      {"number", "12", "invalid type: integer `12`, expected struct SchnorrSig at line 1 column 2"},
      {"r as object", "{\"r\":{}}", "invalid type: map, expected an array of length 32 at line 1 column 5"},
      {"r as string", "{\"r\":\"ab\"}", "invalid type: string \"ab\", expected an array of length 32 at line 1 column 9"},
      {"array of one", "[" + a + "]", "invalid length 1, expected struct SchnorrSig with 2 elements at line 1 column 67"},
      {"empty array", "[]", "invalid length 0, expected struct SchnorrSig with 2 elements at line 1 column 2"},
      {"array of three", "[" + a + "," + a + "," + a + "]", "trailing characters at line 1 column 134"},
      {"trailing characters", "{\"r\":" + a + ",\"s\":" + a + "} x", "trailing characters at line 1 column 143"},
      {"second value", "{\"r\":" + a + ",\"s\":" + a + "}{}", "trailing characters at line 1 column 142"},
  });
}

TEST(JsonSchnorrSig, OptionalNullOrMissingIsAbsentAndWrittenAsNull) {
  auto null_sig = from_json<std::optional<SchnorrSig>>("null");
  ASSERT_TRUE(null_sig);
  EXPECT_FALSE(null_sig->has_value());
  EXPECT_EQ(to_json_string(*null_sig), "null");

  // The two texts differ only in extra, which the first leaves out and the second gives as null.
  // Both must be written back as the second one.
  for (const std::string& text : {"{\"network\":\"devnet\",\"id\":" + kZeros + ",\"sigs\":[],\"notes\":[]}",
                                 "{\"network\":\"devnet\",\"id\":" + kZeros + ",\"sigs\":[],\"extra\":null,\"notes\":[]}"}) {
    SCOPED_TRACE(text);
    auto b = from_json<testing::Bundle>(text);
    ASSERT_TRUE(b) << b.error().to_string();
    EXPECT_FALSE(b->extra.has_value());
    // An absent optional is still written, as null and in its declared place between sigs and
    // notes.
    EXPECT_EQ(to_json_string(*b),
              "{\"network\":\"devnet\",\"id\":" + kZeros + ",\"sigs\":[],\"extra\":null,\"notes\":[]}");
  }
}

TEST(JsonSchnorrSig, DebugText) {
  SchnorrSig sig;
  sig.r[0] = 1;
  sig.s[31] = 255;
  // The debug text puts a space after each comma, unlike the compact JSON form. The closing
  // bracket of r is added in the comparison.
  std::string r = "[1";
  std::string s = "[0";
  for (int i = 1; i < 32; ++i) r += ", 0";
  // Stops at 30, one short of the loop for r, because the last of the 32 numbers is the 255 added
  // next.
  for (int i = 1; i < 31; ++i) s += ", 0";
  s += ", 255]";
  EXPECT_EQ(sig.debug_string(), "SchnorrSig { r: " + r + "], s: " + s + " }");
}

TEST(JsonNetworkId, AcceptedAndRefusedForms) {
  // Each network is written as a plain string, but it must also read from an object with its name
  // as the only key and null as the value.
  for (NetworkId n : kAllNetworks) {
    EXPECT_EQ(to_json_string(n), "\"" + to_string(n) + "\"");
    EXPECT_EQ(from_json<NetworkId>("{\"" + to_string(n) + "\":null}"), n);
  }
  // Names match by exact case, so Devnet is unknown. The object form takes exactly one key with a
  // null value; no key or a second key gives "expected value" here, while the value readers have
  // their own message for that.
  run_read_cases<NetworkId>({
      {"string", "\"devnet\"", ""},
      {"object", "{ \"devnet\" : null }", ""},
      {"debug name", "\"Devnet\"",
       "unknown variant `Devnet`, expected one of `mainnet`, `testnet`, `devnet` at line 1 column 8"},
      {"unknown in object", "{\"x\":null}",
       "unknown variant `x`, expected one of `mainnet`, `testnet`, `devnet` at line 1 column 4"},
      {"second key", "{\"devnet\":null,\"testnet\":null}", "expected value at line 1 column 14"},
      {"no key", "{}", "expected value at line 1 column 2"},
      {"number", "1", "expected value at line 1 column 1"},
      {"value not null", "{\"devnet\":1}", "invalid type: integer `1`, expected unit at line 1 column 11"},
      {"key not a string", "{1:null}", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {"unclosed", "{\"devnet\":null", "EOF while parsing an object at line 1 column 14"},
  });
}

TEST(JsonEnumerations, UnknownVariantListsOneTwoOrManyNames) {
  struct Case {
    std::string text;
    // The wording is the same for both readers. Only the text reader knows a position and appends
    // it.
    std::string text_error, value_error;
  };
  // The readers are passed in as callables because from_json<Only> and from_json<Side> return
  // different types, and one body can then check both.
  auto check = [](const auto& read_text, const auto& read_value, const Case& c) {
    SCOPED_TRACE(c.text);
    auto t = read_text(c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().to_string(), c.text_error);
    // Every text in the tables is valid JSON, so the parse succeeds and the error comes from the
    // enumeration reader.
    auto v = read_value(nlohmann::json::parse(c.text));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().to_string(), c.value_error);
  };
  // A single known name is listed by itself, without "one of". In the object form the error lies
  // at the closing quote of the key, column 6 for One.
  for (const Case& c : std::vector<Case>{
           {"\"two\"", "unknown variant `two`, expected `one` at line 1 column 5", "unknown variant `two`, expected `one`"},
           {"{\"One\":null}", "unknown variant `One`, expected `one` at line 1 column 6",
            "unknown variant `One`, expected `one`"},
       }) {
    check([](const std::string& s) { return from_json<Only>(s); },
          [](const nlohmann::json& v) { return from_json_value<Only>(v); }, c);
  }
  // Two names are joined by "or". From three on the list starts with "one of", as the rows for
  // NetworkId show.
  for (const Case& c : std::vector<Case>{
           {"\"up\"", "unknown variant `up`, expected `left` or `right` at line 1 column 4",
            "unknown variant `up`, expected `left` or `right`"},
           {"{\"Left\":null}", "unknown variant `Left`, expected `left` or `right` at line 1 column 7",
            "unknown variant `Left`, expected `left` or `right`"},
       }) {
    check([](const std::string& s) { return from_json<Side>(s); },
          [](const nlohmann::json& v) { return from_json_value<Side>(v); }, c);
  }
  // Confirms that a known name still reads, so the failures above are not due to the codec
  // refusing everything.
  EXPECT_EQ(from_json<Side>("\"right\""), Side::Right);
}

// Members are written in the record's own order, without spaces. Any reordering or renaming of
// fields changes these bytes and fails here.
TEST(JsonGenesisConfig, CompactBytesAreExact) {
  GenesisConfig g = GenesisConfig::for_network(NetworkId::Devnet);
  const std::string expected =
      "{\"network\":\"devnet\",\"chain_name\":\"quintaros\",\"coin_name\":\"QUINTAROSCOIN\",\"ticker\":\"TAVRO\","
      "\"allocations\":[],\"protocol_version\":8,\"max_supply_tavro\":90000000,\"initial_reward_tavro\":6,"
      "\"halving_interval\":7500000}";
  EXPECT_EQ(to_json_string(g), expected);
  Bytes b;
  // Appending to an empty byte buffer must give the same bytes as the string writer.
  append_json(b, g);
  EXPECT_EQ(std::string(b.begin(), b.end()), expected);
  EXPECT_EQ(from_json<GenesisConfig>(expected), g);
}

TEST(JsonGenesisConfig, PrettyLayout) {
  GenesisConfig g = GenesisConfig::for_network(NetworkId::Testnet);
  // One allocation, so that the layout shows an object nested in a list, with two more spaces of
  // indent per level.
  g.allocations.push_back({"qr1x", 5});
  EXPECT_EQ(to_json_pretty(g),
            "{\n"
            "  \"network\": \"testnet\",\n"
            "  \"chain_name\": \"quintaros\",\n"
            "  \"coin_name\": \"QUINTAROSCOIN\",\n"
            "  \"ticker\": \"TAVRO\",\n"
            "  \"allocations\": [\n"
            "    {\n"
            "      \"address\": \"qr1x\",\n"
            "      \"amount_darks\": 5\n"
            "    }\n"
            "  ],\n"
            "  \"protocol_version\": 8,\n"
            "  \"max_supply_tavro\": 90000000,\n"
            "  \"initial_reward_tavro\": 6,\n"
            "  \"halving_interval\": 7500000\n"
            "}");
  // The same list without elements closes on its own line instead of opening an empty block.
  g.allocations.clear();
  EXPECT_NE(to_json_pretty(g).find("\"allocations\": [],\n"), std::string::npos);
}

TEST(JsonPretty, ByteArraySpans34LinesAndEmptyContainersStayClosed) {
  Hash256 h;
  h.bytes[1] = 17;
  std::string text = to_json_pretty(h);
  // The brackets and the 32 numbers take a line each, 34 in all. That makes 33 newlines, because
  // none follows the last line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
  EXPECT_EQ(text.substr(0, 12), "[\n  0,\n  17,");
  EXPECT_EQ(text.substr(text.size() - 5), "  0\n]");
  // A default Note covers the empty cases at once: an empty string, an absent optional written as
  // null and an empty list kept as [].
  EXPECT_EQ(to_json_pretty(Note{}),
            "{\n  \"text\": \"\",\n  \"n\": null,\n  \"data\": [],\n  \"flag\": false,\n  \"big\": 0\n}");
  EXPECT_EQ(to_json_pretty(Tree{}), "{\n  \"kids\": []\n}");
}

TEST(JsonStrings, EscapingOnWriteAndDecodingOnRead) {
  Note n;
  n.text = "q\" b\\ /\b\t\n\f\r\x01\x1f\x7f \xc3\xa9";
  // Added separately because assigning from a literal stops at the first zero byte.
  n.text.push_back('\0');
  const std::string written = to_json_string(n);
  EXPECT_EQ(written,
            "{\"text\":\"q\\\" b\\\\ /\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9\\u0000\","
            "\"n\":null,\"data\":[],\"flag\":false,\"big\":0}");
  EXPECT_EQ(from_json<Note>(written), n);
  // The pair d83d de00 is combined into one character, U+1F600, and comes out as four bytes of
  // UTF-8. An escaped slash reads as a plain one.
  EXPECT_EQ(from_json<Note>("{\"text\":\"\\ud83d\\ude00\\u00e9\\/\"}")->text, "\xf0\x9f\x98\x80\xc3\xa9/");
}

TEST(JsonSyntax, MessagesAndPositions) {
  // Note can be read with fields missing, so each row needs only the member it is about. The key x
  // is not a field, so its value is skipped, yet it must still be well-formed JSON.
  run_read_cases<Note>({
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"blank input", "  \n ", "EOF while parsing a value at line 2 column 1"},
      {"eof in list", "{\"data\":[1,2", "EOF while parsing a list at line 1 column 12"},
      {"eof after key", "{\"text\"", "EOF while parsing an object at line 1 column 7"},
      {"eof in string", "{\"text\":\"ab", "EOF while parsing a string at line 1 column 11"},
      {"eof in value", "{\"n\":", "EOF while parsing a value at line 1 column 5"},
      {"missing colon", "{\"n\" 1}", "expected `:` at line 1 column 6"},
      {"missing list comma", "{\"data\":[1 2]}", "expected `,` or `]` at line 1 column 12"},
      {"missing object comma", "{\"n\":1 \"big\":2}", "expected `,` or `}` at line 1 column 8"},
      {"bad ident", "{\"flag\":tru}", "expected ident at line 1 column 12"},
      {"bad value", "{\"n\":@}", "expected value at line 1 column 6"},
      {"missing key quote", "{n:1}", "key must be a string at line 1 column 2"},
      {"trailing comma in object", "{\"n\":1,}", "trailing comma at line 1 column 8"},
      {"trailing comma in list", "{\"data\":[1,]}", "trailing comma at line 1 column 12"},
      {"leading zero", "{\"n\":01}", "invalid number at line 1 column 7"},
      {"no digit after point", "{\"n\":1.}", "invalid number at line 1 column 8"},
      {"no digit after minus", "{\"n\":-x}", "invalid number at line 1 column 7"},
      {"no exponent digit", "{\"n\":1e}", "invalid number at line 1 column 8"},
      {"out of range", "{\"n\":1e999}", "number out of range at line 1 column 10"},
      {"invalid escape", "{\"text\":\"\\q\"}", "invalid escape at line 1 column 11"},
      // All four hex digits are taken before they are checked.
      {"invalid hex escape", "{\"text\":\"\\u12g4\"}", "invalid escape at line 1 column 15"},
      {"invalid first hex digit", "{\"text\":\"\\ug000\"}", "invalid escape at line 1 column 15"},
      {"short hex escape at end", "{\"text\":\"\\u12", "EOF while parsing a string at line 1 column 13"},
      {"lone trailing surrogate", "{\"text\":\"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 15"},
      {"leading surrogate alone", "{\"text\":\"\\ud800x\"}", "unexpected end of hex escape at line 1 column 16"},
      {"leading surrogate then bmp", "{\"text\":\"\\ud800\\u0041\"}",
       "lone leading surrogate in hex escape at line 1 column 21"},
      {"raw control character", "{\"text\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"raw newline in string", "{\"text\":\"a\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid utf-8", "{\"text\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"skipped value is still checked", "{\"x\":[1,]}", "expected value at line 1 column 9"},
      {"skipped string escape", "{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
      {"skipped hex escape", "{\"x\":\"\\u00zz\"}", "invalid escape at line 1 column 12"},
      // A skipped string stops in front of a raw control character, a decoded one after it.
      {"skipped control character", "{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"skipped raw newline", "{\"x\":\"a\n\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"skipped object key", "{\"x\":{1}}", "key must be a string at line 1 column 7"},
      {"position on a later line", "{\n  \"n\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 2 column 10"},
  });
}

// A whole number that fits 64 bits, unsigned or signed, stays an integer, and a field too narrow
// for it reports an invalid value. Anything else becomes a double and is an invalid type for an
// integer field; that includes -0, shown as -0.0.
TEST(JsonIntegers, RangeRules) {
  // 9007199254740993 is 2^53 + 1, exactly halfway between two doubles, and alone would round to
  // the even 9007199254740992. The 1 far behind the point lifts it above halfway, so ...994 is
  // expected, which shows that no digit may be dropped. A number too large for a double is an
  // error, but one too small becomes zero and keeps its sign.
  run_read_cases<Note>({
      {"u64 max", "{\"big\":18446744073709551615}", ""},
      {"beyond u64 reads as float", "{\"big\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {"below i64 reads as float", "{\"big\":-9223372036854775809}",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 27"},
      {"i64 min is an integer", "{\"big\":-9223372036854775808}",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 27"},
      {"negative u64", "{\"big\":-5}", "invalid value: integer `-5`, expected u64 at line 1 column 9"},
      {"minus zero", "{\"big\":-0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 9"},
      {"exponent", "{\"big\":1e2}", "invalid type: floating point `100.0`, expected u64 at line 1 column 10"},
      {"small fraction", "{\"big\":0.0001}", "invalid type: floating point `0.0001`, expected u64 at line 1 column 13"},
      // Floats are shown with their shortest digits, in plain decimal from 1e-5 up to 1e16
      // and with an exponent outside that range.
      {"fraction", "{\"big\":123.25}", "invalid type: floating point `123.25`, expected u64 at line 1 column 13"},
      {"largest plain", "{\"big\":1e15}",
       "invalid type: floating point `1000000000000000.0`, expected u64 at line 1 column 11"},
      {"exponent from 1e16", "{\"big\":1e16}", "invalid type: floating point `1e16`, expected u64 at line 1 column 11"},
      {"several digits with exponent", "{\"big\":1.5e16}",
       "invalid type: floating point `1.5e16`, expected u64 at line 1 column 13"},
      {"huge", "{\"big\":1e300}", "invalid type: floating point `1e300`, expected u64 at line 1 column 12"},
      {"smallest plain", "{\"big\":0.00001}",
       "invalid type: floating point `0.00001`, expected u64 at line 1 column 14"},
      {"tiny", "{\"big\":0.0000015}", "invalid type: floating point `1.5e-6`, expected u64 at line 1 column 16"},
      {"negative tiny", "{\"big\":-1e-7}", "invalid type: floating point `-1e-7`, expected u64 at line 1 column 12"},
      // Every float reads as the double nearest to its digits, however many there are.
      {"nearest double of many digits", "{\"big\":" + std::string(84, '3') + "}",
       "invalid type: floating point `3.333333333333333e83`, expected u64 at line 1 column 91"},
      {"shortest form reads back", "{\"big\":5.333333333333332e+83}",
       "invalid type: floating point `5.333333333333332e83`, expected u64 at line 1 column 28"},
      {"digits past the significand after the point", "{\"big\":0.30000000000000000000000000000004}",
       "invalid type: floating point `0.3`, expected u64 at line 1 column 41"},
      {"halfway rounds to even only when exactly halfway", "{\"big\":9007199254740993.0000000000000000000001}",
       "invalid type: floating point `9007199254740994.0`, expected u64 at line 1 column 46"},
      {"largest double", "{\"big\":1.7976931348623157e308}",
       "invalid type: floating point `1.7976931348623157e308`, expected u64 at line 1 column 29"},
      {"past the largest double", "{\"big\":1.7976931348623159e308}",
       "number out of range at line 1 column 29"},
      {"smallest subnormal", "{\"big\":4.9406564584124654e-324}",
       "invalid type: floating point `5e-324`, expected u64 at line 1 column 30"},
      {"below the smallest subnormal", "{\"big\":-1e-400}",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
      {"exponent underflow is zero", "{\"big\":1e-99999999999}",
       "invalid type: floating point `0.0`, expected u64 at line 1 column 21"},
      {"u32 max", "{\"n\":4294967295}", ""},
      {"above u32", "{\"n\":4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"u8 list element", "{\"data\":[255,256]}", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {"bool wanted", "{\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {"string wanted", "{\"text\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"list wanted", "{\"data\":{}}", "invalid type: map, expected a sequence at line 1 column 8"},
  });
  // The table only proves that the largest value reads; this checks that it arrives exactly.
  EXPECT_EQ(from_json<Note>("{\"big\":18446744073709551615}")->big, UINT64_MAX);
}

TEST(JsonDefaults, DefaultedFieldsMayBeMissingInBothForms) {
  // The array form fills fields by position: text, then n. The three that follow have defaults and
  // may be left off the end.
  auto n = from_json<Note>("[\"x\",7]");
  ASSERT_TRUE(n) << n.error().to_string();
  EXPECT_EQ(n->text, "x");
  EXPECT_EQ(n->n, 7u);
  EXPECT_TRUE(n->data.empty());
  // An optional without a default is still required in the array form.
  EXPECT_EQ(from_json<Note>("[\"x\"]").error().to_string(),
            "invalid length 1, expected struct Note with 5 elements at line 1 column 5");
  // In the object form n may be missing too, because an optional without a member reads as absent.
  EXPECT_EQ(from_json<Note>("{}"), Note{});
}

// The deepest text allowed has 127 open levels. The 128th opening bracket is refused at its own
// position.
TEST(JsonNesting, RecursionLimitIs127Levels) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Tree in array form opens two levels per tree: [kids[...]].
  EXPECT_TRUE(from_json<Tree>(nested(126)));
  // An odd depth ends in a tree rather than in its list of kids, and a tree without elements is
  // too short. That message, and not the one about recursion, shows that level 127 was entered;
  // column 128 is the first closing bracket.
  EXPECT_EQ(from_json<Tree>(nested(127)).error().to_string(),
            "invalid length 0, expected struct Tree with 1 element at line 1 column 128");
  EXPECT_EQ(from_json<Tree>(nested(128)).error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Refused at the same column with no closing brackets at all, so the limit acts while descending
  // and not after the text has been matched up.
  EXPECT_EQ(from_json<Tree>(std::string(100000, '[')).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
}

// The limit is on the whole text: a member the reader skips nests no deeper than one it
// keeps, and hostile depth is refused without recursing.
TEST(JsonNesting, SkippedValuesNestWithinTheSameLimit) {
  // The record itself is one level, so lists(126) reaches 127. For lists(127) the bracket that
  // goes too far comes after the five bytes that open the record, at column 5 + 127 = 132.
  const auto lists = [](size_t depth) { return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  // Each level takes the five bytes {"a": here, so with 127 of them the last brace stands at 5 +
  // 126 * 5 + 1 = 636.
  const auto objects = [](size_t depth) {
    std::string text = "{\"x\":";
    for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
    // The extra closing brace is the record's own.
    return text + "1" + std::string(depth + 1, '}');
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: skipped and read
  };
  // The last row shows that closed levels are given back: after [[1]] the count starts over from
  // the record, and the error is at 15 + 127 = 142.
  const Case cases[] = {
      {"lists 127 levels with the record", lists(126), ""},
      {"lists 128 levels", lists(127), "recursion limit exceeded at line 1 column 132"},
      {"lists 200,000 levels", lists(200000), "recursion limit exceeded at line 1 column 132"},
      {"objects 127 levels", objects(126), ""},
      {"objects 128 levels", objects(127), "recursion limit exceeded at line 1 column 636"},
      {"objects 100,000 levels", objects(100000), "recursion limit exceeded at line 1 column 636"},
      {"deep after shallow", "{\"y\":[[1]],\"x\":" + std::string(200000, '['), "recursion limit exceeded at line 1 column 142"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = from_json<Note>(c.text);
    if (c.error.empty()) {
      // The key x names no field, so skipping it leaves all defaults in place.
      EXPECT_EQ(n, Note{});
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().to_string(), c.error);
    }
  }
  // 100 lists stay below the limit, so running out of input is what stops this one, and the
  // category says so.
  auto cut = from_json<Note>("{\"x\":" + std::string(100, '['));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "EOF while parsing a list");
  EXPECT_EQ(cut.error().category, JsonError::Category::Eof);
}

// A stream reader has taken the byte it looked at from its source, so a failure found on
// looking ahead lies one column further on than in memory.
TEST(JsonStream, ReadsInChunksAndCountsTheLookedAtByte) {
  // Both readers must fail with the same message; only the position may differ.
  struct Case {
    std::string text;
    std::string memory_error;
    std::string stream_error;
  };
  const std::vector<Case> cases = {
      {"{\"r\":[256" + kZeros.substr(2) + ",\"s\":" + kZeros + "}",
       "invalid value: integer `256`, expected u8 at line 1 column 9",
       "invalid value: integer `256`, expected u8 at line 1 column 10"},
      {"{\"r\":" + kZeros + ",\"r\":" + kZeros + "}", "duplicate field `r` at line 1 column 74",
       "duplicate field `r` at line 1 column 75"},
      {"{\"r\":" + kZeros + ",\"s\"", "EOF while parsing an object at line 1 column 74",
       "EOF while parsing an object at line 1 column 74"},
      {"{\"r\":" + kZeros + ",\"s\" 1}", "expected `:` at line 1 column 76", "expected `:` at line 1 column 76"},
      {"{\"r\":[1 2]}", "expected `,` or `]` at line 1 column 9", "expected `,` or `]` at line 1 column 9"},
      {"{\"r\":[tru]}", "expected ident at line 1 column 10", "expected ident at line 1 column 10"},
      {"{\n \"r\": {}}", "invalid type: map, expected an array of length 32 at line 2 column 6",
       "invalid type: map, expected an array of length 32 at line 2 column 7"},
      {"{\n  \"r\": 5\n}", "invalid type: integer `5`, expected an array of length 32 at line 2 column 8",
       "invalid type: integer `5`, expected an array of length 32 at line 3 column 0"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct SchnorrSig at line 1 column 5",
       "invalid type: string \"abc\", expected struct SchnorrSig at line 1 column 5"},
      {"{\"r\":" + kZeros + "}", "missing field `s` at line 1 column 71", "missing field `s` at line 1 column 71"},
      // A stream reader has taken the control character of a skipped string; memory stops before it.
      {"{\"x\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"{\"x\":\"a\n\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Both take the four bytes of a hex escape before looking at them; the end of input comes first.
      {"\"\\u1g", "EOF while parsing a string at line 1 column 5", "EOF while parsing a string at line 1 column 5"},
      {"\"\\u1g34\"", "invalid escape at line 1 column 7", "invalid escape at line 1 column 7"},
      {"{\"r\":" + kZeros + ",\"s\":" + kZeros + "} x", "trailing characters at line 1 column 143",
       "trailing characters at line 1 column 143"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = from_json<SchnorrSig>(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.memory_error);
    // A new stream for each row, since reading uses it up.
    MemoryStream in(as_bytes(c.text));
    auto s = from_json_stream<SchnorrSig>(in);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), c.stream_error);
  }
}

// Delivers a few bytes per read so that tokens straddle chunk boundaries.
class TrickleStream final : public ByteStream {
 public:
  // step is the most that one read hands out and must be above 0: a read of 0 bytes stands for the
  // end of the data. With fail_at_end set, the end is an error instead.
  TrickleStream(std::string data, size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}
  std::expected<size_t, IoError> read(std::span<uint8_t> out) override {
    // Tested before copying, so all of the data is delivered first and the failure comes on the
    // next read.
    if (pos_ == data_.size() && fail_at_end_) return std::unexpected(IoError{IoError::Kind::Other, "disk on fire"});
    // Limited by the caller's buffer, the step and what is left. At the end the last is 0, so the
    // read returns 0 and copies nothing.
    size_t n = std::min({out.size(), step_, data_.size() - pos_});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  // Held by value, so the stream may be built from a temporary such as the substr below.
  std::string data_;
  size_t step_;
  bool fail_at_end_;
  // Never runs past data_.size(), because a read advances it by no more than what is left. The
  // subtraction in read relies on this.
  size_t pos_ = 0;
};

TEST(JsonStream, TokensAcrossChunksAndStreamFailures) {
  testing::Bundle b;
  b.network = NetworkId::Testnet;
  b.sigs = {testing::counting_sig(), SchnorrSig{}};
  // Chosen for tokens that can be split in awkward places: a two-byte character, escapes and a
  // number of 19 digits.
  b.notes.push_back({"caf\xc3\xa9 \"x\"\n", 9, {1, 2, 3}, true, 1ull << 60});
  // The newline at the end also checks that white space after the value is accepted.
  const std::string text = to_json_pretty(b) + "\n";
  // With a step of 1 every token longer than a byte is split between reads; the larger steps move
  // the cuts to other places. The result must not depend on them.
  for (size_t step : {1, 2, 3, 7, 64}) {
    SCOPED_TRACE(step);
    TrickleStream in(text, step);
    EXPECT_EQ(from_json_stream<testing::Bundle>(in), b);
  }
  // The first 40 bytes are an unfinished record, so the reader has to ask for more and meets the
  // failure.
  TrickleStream failing(text.substr(0, 40), 5, true);
  auto r = from_json_stream<testing::Bundle>(failing);
  ASSERT_FALSE(r);
  // A failing source is kept apart from input that merely ends early, which has the category Eof.
  // The stream's own message is passed on unchanged.
  EXPECT_EQ(r.error().category, JsonError::Category::Io);
  EXPECT_EQ(r.error().message, "disk on fire");
}

TEST(JsonValue, ValueWriterSortsKeysAndReadersShareTheRules) {
  Note n{"t", 5, {1, 2}, true, 9};
  nlohmann::json v = to_json_value(n);
  // The generic value orders its keys by name, so big comes first here while to_json_string starts
  // with text.
  EXPECT_EQ(v.dump(), "{\"big\":9,\"data\":[1,2],\"flag\":true,\"n\":5,\"text\":\"t\"}");
  // Both value readers look members up by name, so the changed order does no harm.
  EXPECT_EQ(from_json_value<Note>(v), n);
  EXPECT_EQ(from_json_content<Note>(v), n);

  GenesisConfig g = GenesisConfig::for_network(NetworkId::Mainnet);
  EXPECT_EQ(from_json_value<GenesisConfig>(to_json_value(g)), g);
  // The two writers must agree on content. They are compared as values because the order of keys
  // in their texts differs.
  EXPECT_EQ(nlohmann::json::parse(to_json_string(g)), to_json_value(g));
}

TEST(JsonValue, MessagesOfTheGenericValueAndBufferedContentReaders) {
  struct Case {
    std::string text;
    // Expected from from_json_value. If empty, both readers must succeed and content_error is not
    // looked at.
    std::string value_error;
    std::string content_error;
  };
  const std::string a = kZeros;
  // The readers differ only in how they report surplus elements: the generic value expects fewer,
  // buffered content names the number it wants. Both give the full count, 33 or 3, where the text
  // reader stops at the first surplus element. No positions are expected, since a value no longer
  // has any.
  const std::vector<Case> cases = {
      {"{\"r\":" + byte_array_json(33) + ",\"s\":" + a + "}", "invalid length 33, expected fewer elements in array",
       "invalid length 33, expected 32 elements in sequence"},
      {"[" + a + "," + a + "," + a + "]", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
      {"{\"r\":" + byte_array_json(31) + ",\"s\":" + a + "}", "invalid length 31, expected an array of length 32",
       "invalid length 31, expected an array of length 32"},
      {"{\"r\":" + a + "}", "missing field `s`", "missing field `s`"},
      {"{}", "missing field `r`", "missing field `r`"},
      {"\"abc\"", "invalid type: string \"abc\", expected struct SchnorrSig",
       "invalid type: string \"abc\", expected struct SchnorrSig"},
      {"[" + a + "]", "invalid length 1, expected struct SchnorrSig with 2 elements",
       "invalid length 1, expected struct SchnorrSig with 2 elements"},
      {"{\"r\":[256" + a.substr(2) + ",\"s\":" + a + "}", "invalid value: integer `256`, expected u8",
       "invalid value: integer `256`, expected u8"},
      {"{\"r\":[-1" + a.substr(2) + ",\"s\":" + a + "}", "invalid value: integer `-1`, expected u8",
       "invalid value: integer `-1`, expected u8"},
      {"{\"r\":[1.5" + a.substr(2) + ",\"s\":" + a + "}", "invalid type: floating point `1.5`, expected u8",
       "invalid type: floating point `1.5`, expected u8"},
      {"{\"r\":[1e300" + a.substr(2) + ",\"s\":" + a + "}", "invalid type: floating point `1e300`, expected u8",
       "invalid type: floating point `1e300`, expected u8"},
      {"{\"x\":[{}],\"s\":" + a + ",\"r\":" + a + "}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json v = nlohmann::json::parse(c.text);
    auto rv = from_json_value<SchnorrSig>(v);
    auto rc = from_json_content<SchnorrSig>(v);
    if (c.value_error.empty()) {
      EXPECT_TRUE(rv && rc);
      // The checks below call error(), which needs failed results.
      continue;
    }
    ASSERT_FALSE(rv);
    ASSERT_FALSE(rc);
    EXPECT_EQ(rv.error().to_string(), c.value_error);
    EXPECT_EQ(rc.error().to_string(), c.content_error);
  }
  // A tree has a single field, so two elements are one too many; the message then says element,
  // not elements.
  EXPECT_EQ(from_json_content<Tree>(nlohmann::json::parse("[[],[]]")).error().to_string(),
            "invalid length 2, expected 1 element in sequence");
}

TEST(JsonValue, EnumerationFormsFromValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Any object without exactly one key gets the same message, whether it has none or two. A value
  // that is neither string nor map is refused by its type.
  const std::vector<Case> cases = {
      {"\"devnet\"", ""},
      {"{\"devnet\":null}", ""},
      {"\"Devnet\"", "unknown variant `Devnet`, expected one of `mainnet`, `testnet`, `devnet`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"{\"devnet\":null,\"testnet\":null}", "invalid value: map, expected map with a single key"},
      {"2", "invalid type: integer `2`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{\"devnet\":true}", "invalid type: boolean `true`, expected unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json v = nlohmann::json::parse(c.text);
    // Both readers return the same type and share the expected text for these rows, so one loop
    // covers them.
    for (auto r : {from_json_value<NetworkId>(v), from_json_content<NetworkId>(v)}) {
      if (c.error.empty()) {
        EXPECT_EQ(r, NetworkId::Devnet);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.error);
      }
    }
  }
  // Buffered content takes an empty map for the unit value; a generic value does not.
  nlohmann::json empty_unit = nlohmann::json::parse("{\"devnet\":{}}");
  // The two readers part ways only on this input, which is why it is kept out of the table above.
  EXPECT_EQ(from_json_content<NetworkId>(empty_unit), NetworkId::Devnet);
  EXPECT_EQ(from_json_value<NetworkId>(empty_unit).error().to_string(), "invalid type: map, expected unit");
}

TEST(JsonSinks, BoundedBufferRefusalIsTheRecordWriteError) {
  const SchnorrSig sig = testing::counting_sig();
  const std::string text = to_json_string(sig);
  // Exactly as large as the text: filling the buffer to its last byte must be accepted, which
  // catches a limit that is off by one.
  BoundedBuffer exact(text.size());
  ASSERT_TRUE(write_json(exact, sig));
  EXPECT_EQ(std::string(exact.bytes().begin(), exact.bytes().end()), text);

  // One byte too small, the closest case that has to be refused.
  BoundedBuffer small(text.size() - 1);
  auto r = write_json(small, sig);
  ASSERT_FALSE(r);
  // The message names the buffer's limit, not the size that the record would have needed.
  EXPECT_EQ(r.error(), IoError::invalid_data(fmt::format("peer message exceeds {} bytes", text.size() - 1)));
  // What a refused write leaves in the buffer is not fixed here, only that it stays within the
  // limit.
  EXPECT_LE(small.bytes().size(), text.size() - 1);
}

}  // namespace
}  // namespace quintaros::types
