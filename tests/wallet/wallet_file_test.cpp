/*
 * Pins the wallet database's JSON form and the checks on records kept inside it. Texts go through
 * read_wallet_file and come back out of write_wallet_file, with refusals compared word for word
 * and output byte for byte, so a changed message, key order or indent fails here. The shared JSON
 * snippets at the top are spliced into larger documents, some at fixed offsets. Further tests take
 * structures built in memory and cover which inputs a pending payment holds, the order of the swap
 * journal's checks, and the limits and JSON form of an invoice.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/json_reader.h"
#include "types/json_writer.h"
#include "wallet/counter.h"
#include "wallet/swap_journal.h"
#include "wallet/wallet_file.h"

namespace quintaros::wallet {
namespace {

// Builds a JSON array of n copies of v with no spaces, so bytes_json(3, 7) gives "[7,7,7]" and n
// of 0 gives "[]". The refusal table cuts the result at fixed offsets and relies on that compact
// form.
std::string bytes_json(int n, int v = 0) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(v);
  return s + "]";
}

// Must stay above kOutput, which is built from it: globals in one source file are initialized in
// the order they are defined.
const std::string kCommit = bytes_json(32, 7);
// Key order matters here. The refusal table counts on `{"commit":` being the first 10 characters
// and `,"spent":false}` the last 15. The key is_coinbase is left out so that reading shows its
// default.
const std::string kOutput = R"({"commit":)" + kCommit +
                            R"(,"value":5,"blind_hex":"aa","key_offset_hex":"bb","memo":"m","height":3,"spent":false})";
// Holds the seven keys from direction to timestamp; spent_commits, raw and both flags are absent,
// and height is an explicit null.
const std::string kEntry =
    R"({"direction":"sent","amount":0,"fee":9,"memo":"","height":null,"txid":"ab","timestamp":4})";

// Only outputs and scanned_to are required. The other keys take their defaults on reading, and
// writing adds five of them, while an empty air_signed and a default swap_journal stay out of the
// text.
TEST(WalletFileReader, MinimalDatabaseTakesEveryDefaultAndGainsKeysWhenWritten) {
  auto f = read_wallet_file(R"({"outputs":[],"scanned_to":0})");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_EQ(*f, WalletFile{});
  EXPECT_EQ(f->swap_journal.v, 1u);
  EXPECT_EQ(write_wallet_file(*f),
            "{\n  \"outputs\": [],\n  \"scanned_to\": 0,\n  \"history\": [],\n  \"birth_height\": 0,\n"
            "  \"reserved\": [],\n  \"scanned_tip\": \"\",\n  \"invoices\": []\n}");
}

// Each text holds one fault, and the message must name the struct, field or type at the depth
// where reading stopped. A list that is too short reports how many elements it had against the
// struct's full field count.
TEST(WalletFileReader, RefusalsNameTheRecordBeingRead) {
  struct Case {
    std::string name, text, error;
  };
  // Broken outputs are cut from kOutput. Dropping 15 characters removes the spent key and the
  // closing brace, which is then put back; dropping 1 opens the object for an extra key. Starting
  // at 10 + kCommit.size() keeps everything from `,"value"` on, so another commit array can go in
  // front. For the byte 256, kCommit.substr(2) drops "[7" and leaves 31 sevens behind the new
  // first element. With 33 bytes the message is about trailing characters, not length, unlike the
  // case with 31.
  const std::vector<Case> cases = {
      {"no scanned_to", R"({"outputs":[]})", "missing field `scanned_to`"},
      {"extra top key", R"({"outputs":[],"scanned_to":0,"x":1})",
       "unknown field `x`, expected one of `outputs`, `scanned_to`, `history`, `birth_height`, `reserved`, "
       "`scanned_tip`, `invoices`, `air_signed`, `swap_journal`"},
      {"key twice", R"({"outputs":[],"scanned_to":0,"scanned_to":1})", "duplicate field `scanned_to`"},
      {"scanned_tip null", R"({"outputs":[],"scanned_to":0,"scanned_tip":null})",
       "invalid type: unit value, expected a string"},
      {"not an object", "5", "invalid type: integer `5`, expected struct WalletFile"},
      {"short array", "[[]]", "invalid length 1, expected struct WalletFile with 9 elements"},
      {"output without spent", R"({"outputs":[)" + kOutput.substr(0, kOutput.size() - 15) + "}],\"scanned_to\":0}",
       "missing field `spent`"},
      {"output extra key", R"({"outputs":[)" + kOutput.substr(0, kOutput.size() - 1) + ",\"y\":0}],\"scanned_to\":0}",
       "unknown field `y`, expected one of `commit`, `value`, `blind_hex`, `key_offset_hex`, `memo`, `height`, "
       "`spent`, `is_coinbase`"},
      {"output as string", R"({"outputs":["x"],"scanned_to":0})",
       "invalid type: string \"x\", expected struct OwnedOutput"},
      {"output short array", R"({"outputs":[[]],"scanned_to":0})",
       "invalid length 0, expected struct OwnedOutput with 8 elements"},
      {"commit of 31", R"({"outputs":[{"commit":)" + bytes_json(31) + kOutput.substr(10 + kCommit.size()) +
                           "],\"scanned_to\":0}",
       "invalid length 31, expected an array of length 32"},
      {"commit of 33", R"({"outputs":[{"commit":)" + bytes_json(33) + kOutput.substr(10 + kCommit.size()) +
                           "],\"scanned_to\":0}",
       "trailing characters"},
      {"commit byte 256", R"({"outputs":[{"commit":[256)" + kCommit.substr(2) + kOutput.substr(10 + kCommit.size()) +
                              "],\"scanned_to\":0}",
       "invalid value: integer `256`, expected u8"},
      {"entry as number", R"({"outputs":[],"scanned_to":0,"history":[1]})",
       "invalid type: integer `1`, expected struct HistoryEntry"},
      {"entry short array", R"({"outputs":[],"scanned_to":0,"history":[["sent"]]})",
       "invalid length 1, expected struct HistoryEntry with 11 elements"},
      {"direction unknown", R"({"outputs":[],"scanned_to":0,"history":[{"direction":"gift"}]})",
       "unknown variant `gift`, expected one of `received`, `sent`, `mined`"},
      {"direction number", R"({"outputs":[],"scanned_to":0,"history":[{"direction":1}]})",
       "expected value"},
      {"air map", R"({"outputs":[],"scanned_to":0,"air_signed":[]})", "invalid type: sequence, expected a map"},
      {"air entry", R"({"outputs":[],"scanned_to":0,"air_signed":{"k":3}})",
       "invalid type: integer `3`, expected struct AirSignature"},
      {"air short", R"({"outputs":[],"scanned_to":0,"air_signed":{"k":["i"]}})",
       "invalid length 1, expected struct AirSignature with 2 elements"},
      {"journal", R"({"outputs":[],"scanned_to":0,"swap_journal":7})",
       "invalid type: integer `7`, expected struct Journal"},
      {"journal short", R"({"outputs":[],"scanned_to":0,"swap_journal":[1]})",
       "invalid length 1, expected struct Journal with 2 elements"},
      {"journal v too big", R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":4294967296,"records":[]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {"record", R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":1,"records":[["a",1]]}})",
       "invalid length 2, expected struct Record with 3 elements"},
      {"record text", R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":1,"records":[false]}})",
       "invalid type: boolean `false`, expected struct Record"},
      {"trailing", R"({"outputs":[],"scanned_to":0} x)", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_wallet_file(c.text);
    // Has to stop the test, not just record a failure, because the next line takes the error out
    // of the result.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// An output without is_coinbase reads as false. A height that is null and a height that is missing
// both read as absent, and so does a null raw.
TEST(WalletFileReader, OptionalAndDefaultedFieldsOfLines) {
  auto f = read_wallet_file(R"({"outputs":[)" + kOutput + R"(],"scanned_to":3,"history":[)" + kEntry + "," +
                            R"({"direction":"mined","amount":1,"fee":0,"memo":"","txid":"cd","timestamp":0,"raw":null}]})");
  ASSERT_TRUE(f.has_value()) << f.error().to_string();
  EXPECT_FALSE(f->outputs[0].is_coinbase);
  EXPECT_FALSE(f->history[0].height);
  EXPECT_FALSE(f->history[1].height);
  EXPECT_FALSE(f->history[1].raw);
  EXPECT_TRUE(f->history[1].spent_commits.empty());
  // Written back: raw left out when absent, the flags only when true.
  const std::string text = write_wallet_file(*f);
  EXPECT_EQ(text.find("\"raw\""), std::string::npos);
  EXPECT_EQ(text.find("quarantined"), std::string::npos);
  f->history[0].failed = true;
  EXPECT_NE(write_wallet_file(*f).find("\"failed\": true"), std::string::npos);
  // The positional form reads too.
  auto positional = read_wallet_file("[[],3]");
  ASSERT_TRUE(positional.has_value()) << positional.error().to_string();
  // The two elements fill outputs and scanned_to, and the remaining seven fields take defaults.
  // One element fewer, as in "[[]]" above, is refused because scanned_to has no default.
  EXPECT_EQ(positional->scanned_to, 3u);
}

// Fills at least one record of each list, so the nested indentation, the escaping and the rule for
// absent values all show in one text. The journal stays at its default and must not appear.
TEST(WalletFileWriter, PrettyBytesOfAFilledDatabase) {
  WalletFile f;
  OwnedOutput o;
  // The fill comes first, since it would wipe the 255 set in byte 0. That odd byte shows that the
  // array is written from index 0 upwards, and as decimal numbers.
  o.commit.bytes.fill(0);
  o.commit.bytes[0] = 255;
  o.value = 150000000;
  o.blind_hex = "01";
  o.key_offset_hex = "02";
  // The quotes in the memo must come out escaped.
  o.memo = "tea \"x\"";
  o.height = 12;
  o.is_coinbase = true;
  f.outputs.push_back(o);
  f.scanned_to = 12;
  HistoryEntry h;
  h.direction = Direction::Sent;
  h.fee = 100000;
  h.txid = "ab";
  h.timestamp = 7;
  // The raw field is text that happens to look like JSON; it is written as a quoted string, not as
  // a nested object.
  h.raw = "{}";
  h.quarantined = true;
  f.history.push_back(h);
  f.reserved.push_back("cc");
  f.scanned_tip = "dd";
  // The two absent values before and after behave differently: amount_darks is written as null,
  // while the sixth field leaves no key at all.
  f.invoices.push_back({"ref", std::nullopt, "", 5, 9, std::nullopt});
  f.air_signed["z"] = AirSignature{};
  f.air_signed["z"].intent = "i";
  f.air_signed["z"].raw = "r";

  std::string commit_lines;
  // One line per byte, with a comma after each but the last, as the pretty form puts every array
  // element on its own line.
  for (int i = 0; i < 32; ++i) commit_lines += std::string("        ") + (i == 0 ? "255" : "0") + (i < 31 ? ",\n" : "\n");
  const std::string expected =
      "{\n  \"outputs\": [\n    {\n      \"commit\": [\n" + commit_lines +
      "      ],\n      \"value\": 150000000,\n      \"blind_hex\": \"01\",\n      \"key_offset_hex\": \"02\",\n"
      "      \"memo\": \"tea \\\"x\\\"\",\n      \"height\": 12,\n      \"spent\": false,\n      \"is_coinbase\": true\n"
      "    }\n  ],\n  \"scanned_to\": 12,\n  \"history\": [\n    {\n      \"direction\": \"sent\",\n"
      "      \"amount\": 0,\n      \"fee\": 100000,\n      \"memo\": \"\",\n      \"height\": null,\n"
      "      \"txid\": \"ab\",\n      \"timestamp\": 7,\n      \"spent_commits\": [],\n      \"raw\": \"{}\",\n"
      "      \"quarantined\": true\n    }\n  ],\n  \"birth_height\": 0,\n  \"reserved\": [\n    \"cc\"\n  ],\n"
      "  \"scanned_tip\": \"dd\",\n  \"invoices\": [\n    {\n      \"reference\": \"ref\",\n"
      "      \"amount_darks\": null,\n      \"description\": \"\",\n      \"created_unix\": 5,\n"
      "      \"expires_unix\": 9\n    }\n  ],\n  \"air_signed\": {\n    \"z\": {\n      \"intent\": \"i\",\n"
      "      \"raw\": \"r\"\n    }\n  }\n}";
  EXPECT_EQ(write_wallet_file(f), expected);
  // Reading the text must give back an equal structure, so the keys left out by the writer have to
  // return as the same defaults.
  EXPECT_EQ(read_wallet_file(expected), f);
}

TEST(WalletFile, HeldCommitmentsComeFromPendingSendsOnly) {
  auto line = [](Direction d, std::optional<uint64_t> height, bool failed, bool quarantined, uint8_t c) {
    HistoryEntry h;
    h.direction = d;
    h.height = height;
    h.failed = failed;
    h.quarantined = quarantined;
    Commitment commit;
    commit.bytes.fill(c);
    h.spent_commits.push_back(commit);
    return h;
  };
  const std::vector<HistoryEntry> history = {
      line(Direction::Sent, std::nullopt, false, false, 1), line(Direction::Sent, std::nullopt, false, true, 2),
      line(Direction::Sent, std::nullopt, true, true, 3),   line(Direction::Sent, 4, false, false, 4),
      line(Direction::Received, std::nullopt, false, false, 5)};
  std::set<uint8_t> held;
  // Each commitment is filled with its line's number, so the first byte is enough to tell which
  // line it came from.
  for (const auto& c : pending_input_commits(history)) held.insert(c.bytes[0]);
  EXPECT_EQ(held, (std::set<uint8_t>{1, 2}));
}

// A journal that passes the format, count, ID, revision and size checks is still refused if it
// holds a record, with the plaintext message. Among these cases only the empty version 1 journal
// gives no error.
TEST(SwapJournal, ChecksInOrder) {
  const std::string id = "0123abcd-0123-4567-89ab-0123456789ab";
  auto journal = [](uint32_t v, std::vector<swap_journal::Record> r) { return swap_journal::Journal{v, std::move(r)}; };
  const std::string plaintext =
      "Swap recovery data found in plaintext wallet storage. Preserve the file; use the encrypted recovery workflow.";
  // These records also have an empty ID, revision 0 and no payload, so getting the count message
  // proves that the count is checked before the records.
  std::vector<swap_journal::Record> many(65, swap_journal::Record{"", 0, ""});
  // Four distinct IDs with 2097152 bytes each, 8388608 in total, which is the largest load
  // accepted here. The IDs must differ, or the duplicate check would answer first.
  std::vector<swap_journal::Record> four;
  for (int i = 0; i < 4; ++i)
    four.emplace_back("0123abcd-0123-4567-89ab-0123456789a" + std::to_string(i), 1, std::string(2097152, 'p'));
  struct Case {
    std::string name;
    swap_journal::Journal j;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"empty v1", journal(1, {}), std::nullopt},
      {"v2", journal(2, {}), "Unsupported swap journal format. Preserve the original vault."},
      {"65 records", journal(1, many), "Too many swap recovery records."},
      {"upper-case id", journal(1, {{"0123ABCD-0123-4567-89ab-0123456789ab", 1, "p"}}),
       "Invalid or duplicate swap recovery ID."},
      {"id twice", journal(1, {{id, 1, "p"}, {id, 1, "p"}}), "Invalid or duplicate swap recovery ID."},
      {"revision 0", journal(1, {{id, 0, "p"}}), "Invalid swap recovery revision."},
      {"empty payload", journal(1, {{id, 1, ""}}), "Invalid swap recovery payload size."},
      {"payload too big", journal(1, {{id, 1, std::string(2097153, 'p')}}), "Invalid swap recovery payload size."},
      {"largest payload", journal(1, {{id, 1, std::string(2097152, 'p')}}), plaintext},
      {"four largest", journal(1, four), plaintext},
      {"one valid record", journal(1, {{id, 1, std::string(10, 'p')}}), plaintext},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.j.check(), c.error);
  }
  // One more record with a single byte of payload goes over the total, although each payload is
  // within its own limit. The size message must win over the plaintext one.
  auto five = four;
  five.emplace_back("0123abcd-0123-4567-89ab-0123456789b0", 1, "p");
  EXPECT_EQ(journal(1, five).check(), "Swap journal exceeds its size limit.");
}

// The two text limits use different units. A reference is trimmed and then measured in bytes,
// while a description is measured in characters with its blanks included.
TEST(Invoice, CheckAndForms) {
  auto inv = [](std::string ref, std::optional<uint64_t> amount, std::string desc = "") {
    return counter::Invoice{std::move(ref), amount, std::move(desc), 1, std::nullopt, std::nullopt};
  };
  // The letter takes two bytes in UTF-8. So 32 of them make 64 bytes and fit a reference, 33 make
  // 66 and do not, yet 64 of them, 128 bytes, still fit a description.
  std::string two_byte32, two_byte33, two_byte64;
  for (int i = 0; i < 32; ++i) two_byte32 += "\u00e9";
  two_byte33 = two_byte32 + "\u00e9";
  for (int i = 0; i < 64; ++i) two_byte64 += "\u00e9";
  const std::string ref_too_long = "A reference is at most 64 bytes of UTF-8, so a payment's memo can quote it whole.";
  struct Case {
    std::string name;
    counter::Invoice i;
    std::optional<std::string> error;
  };
  // The blanks include U+3000, so trimming covers more than ASCII spaces. In "description 65" the
  // leading space is what takes the 64 letters over the limit. An amount of zero is refused but a
  // missing one is accepted, and 9000000000000000 is the last amount allowed.
  const std::vector<Case> cases = {
      {"blanks", inv("  \u3000 ", 5),
       "Give this invoice a reference. It is what a payment quotes to settle it, and without one nothing can be "
       "matched to it."},
      {"64 with blanks", inv("  " + std::string(64, 'r') + " ", 5), std::nullopt},
      {"65", inv(std::string(65, 'r'), 5), ref_too_long},
      // A memo holds 64 bytes, so a reference longer than that could never be quoted.
      {"32 two-byte letters", inv(two_byte32, 5), std::nullopt},
      {"33 two-byte letters", inv(two_byte33, 5), ref_too_long},
      {"64 two-byte letters", inv(two_byte64, 5), ref_too_long},
      {"64 two-byte letters of description", inv("r", 5, two_byte64), std::nullopt},
      {"description 65", inv("r", 5, " " + std::string(64, 'd')), "A description is at most 64 characters."},
      {"zero", inv("r", 0), "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
      {"largest", inv("r", 9000000000000000), std::nullopt},
      {"above", inv("r", 9000000000000001), "That is more TAVRO than will ever exist."},
      {"no amount", inv("r", std::nullopt), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.i.check(), c.error);
  }
  // Unlike the wallet file's own keys, an unknown key in an invoice is skipped. The missing amount
  // and expiry read as absent and are written back as null.
  auto read = types::from_json<counter::Invoice>(R"({"reference":"r","description":"d","created_unix":3,"x":1})");
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(types::to_json_string(*read),
            R"({"reference":"r","amount_darks":null,"description":"d","created_unix":3,"expires_unix":null})");
  // The repeated key is reported even though created_unix is missing as well.
  EXPECT_EQ(types::from_json<counter::Invoice>(R"({"reference":"r","reference":"s"})").error().message,
            "duplicate field `reference`");
  EXPECT_EQ(types::from_json<counter::Invoice>(R"({"reference":"r","description":"d"})").error().message,
            "missing field `created_unix`");
  EXPECT_EQ(types::from_json<counter::Invoice>("1").error().message,
            "invalid type: integer `1`, expected struct Invoice");
  EXPECT_TRUE(types::from_json<counter::Invoice>(R"(["r",null,"d",3,null,null])").has_value());
}

}  // namespace
}  // namespace quintaros::wallet
