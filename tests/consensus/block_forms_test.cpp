// JSON, binary and Debug forms of blocks, headers and compact headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain_fixture.h"
#include "consensus/blocks.h"
#include "header_fixture.h"
#include "types/binary.h"
#include "types/io.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::consensus {
namespace {

using test_support::byte_list;
using test_support::filled;
using test_support::mine_next;
using test_support::Wallet;
using types::NetworkId;

// Every field distinct and wider than a byte where it can be, so a swapped or narrowed
// field shows in the bytes.
BlockHeader sample_header() {
  // Initialised by position, so the order here must follow the members of BlockHeader. The eight
  // bytes of the height all differ, which makes byte order visible as well: little-endian it is
  // written 8, 7, 6 down to 1.
  return {8, 0x0102030405060708, types::Hash256(filled(1)), filled(2), filled(3), types::Hash256(filled(4)),
          1'700'000'060, 60, 0xdeadbeef, 600'000'000};
}

// A real block: the first devnet block with its coinbase output and kernel.
const Block& first_block() {
  // Mined once, on the first call, and then shared by the tests as a constant. The chain itself is
  // dropped when the lambda returns; only the block is kept.
  static const Block block = [] {
    Chain chain = *Chain::new_fair(NetworkId::Devnet);
    return mine_next(chain, Wallet::from_byte(3).address);
  }();
  return block;
}

// The expected forms are spelled out here instead of being taken from another writer, since a
// round trip alone would still pass if writer and reader changed together.
TEST(BlockHeaderForms, ExactJsonBinaryAndDebug) {
  const BlockHeader h = sample_header();
  EXPECT_EQ(types::to_json_string(h),
            "{\"version\":8,\"height\":72623859790382856,\"prev_hash\":" + byte_list(1, ",") +
                ",\"utxo_root\":" + byte_list(2, ",") + ",\"kernel_sum\":" + byte_list(3, ",") +
                ",\"body_root\":" + byte_list(4, ",") +
                ",\"timestamp_unix\":1700000060,\"difficulty\":60,\"nonce\":3735928559,\"reward_darks\":600000000}");
  // The Debug form shows the type of a field where JSON does not: prev_hash and body_root are
  // wrapped in Hash256(...), while utxo_root and kernel_sum are bare lists. Its lists also put a
  // blank after each comma.
  EXPECT_EQ(h.debug_string(), "BlockHeader { version: 8, height: 72623859790382856, prev_hash: Hash256(" +
                                  byte_list(1, ", ") + "), utxo_root: " + byte_list(2, ", ") + ", kernel_sum: " +
                                  byte_list(3, ", ") + ", body_root: Hash256(" + byte_list(4, ", ") +
                                  "), timestamp_unix: 1700000060, difficulty: 60, nonce: 3735928559, "
                                  "reward_darks: 600000000 }");

  // The version takes four bytes and the height eight, both little-endian, with no padding between
  // them.
  types::Bytes want = {8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
  for (uint8_t v : {1, 2, 3, 4}) want.insert(want.end(), 32, v);
  for (uint64_t x : {uint64_t{1'700'000'060}, uint64_t{60}, uint64_t{0xdeadbeef}, uint64_t{600'000'000}}) {
    // Lowest byte first: the difficulty 60 becomes the byte 60 followed by seven zeros.
    for (int i = 0; i < 8; ++i) want.push_back(static_cast<uint8_t>(x >> (8 * i)));
  }
  ASSERT_EQ(want.size(), BlockHeader::kBinarySize);
  EXPECT_EQ(types::to_binary(h), want);
  EXPECT_EQ(types::from_binary<BlockHeader>(want), h);
  // One byte less than the full 172, so the cut falls inside the last field, reward_darks.
  EXPECT_EQ(types::from_binary<BlockHeader>(types::ByteSpan(want).first(171)).error().to_string(),
            "io error: unexpected end of file");
  EXPECT_EQ(types::from_json<BlockHeader>(types::to_json_pretty(h)), h);
}

// The column in each message is part of the contract. It counts from 1 and names the character at
// which the reader gave up, so the expected values are computed from the text lengths where the
// text is long.
TEST(BlockHeaderForms, ReadingRefusals) {
  const std::string full = types::to_json_string(sample_header());
  struct Case {
    std::string name, text, error;
  };
  // Complete except for the nonce. The lack is noticed only at the closing brace, hence the column
  // equal to the size of the text.
  const std::string no_nonce = R"({"version":8,"height":1,"prev_hash":)" + byte_list(1, ",") + R"(,"utxo_root":)" +
                               byte_list(2, ",") + R"(,"kernel_sum":)" + byte_list(3, ",") + R"(,"body_root":)" +
                               byte_list(4, ",") + R"(,"timestamp_unix":1,"difficulty":1,"reward_darks":1})";
  // One zero and 32 more make 33 elements, one above the length of a hash. The closing bracket is
  // added below.
  std::string bytes33 = "[0";
  for (int i = 0; i < 32; ++i) bytes33 += ",0";
  const std::string surplus = R"({"version":8,"height":1,"prev_hash":)" + bytes33 + "]}";
  // In "33 bytes" the last two characters are the bracket and the brace, so size - 2 is the
  // surplus element. That text also lacks most fields, which shows that the array error comes
  // before the check for missing ones. In "duplicate", column 22 is the closing quote of the
  // second key: its value is never reached. In "version above u32", column 21 is the last digit of
  // 4294967296, which is 2^32 and so one above the range.
  const std::vector<Case> cases = {
      {"33 bytes", surplus, fmt::format("trailing characters at line 1 column {}", surplus.size() - 2)},
      {"missing nonce", no_nonce, fmt::format("missing field `nonce` at line 1 column {}", no_nonce.size())},
      {"duplicate", R"({"version":8,"version":8})", "duplicate field `version` at line 1 column 22"},
      {"version above u32", R"({"version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"string", R"("x")", "invalid type: string \"x\", expected struct BlockHeader at line 1 column 3"},
      {"short array", "[8,1]", "invalid length 2, expected struct BlockHeader with 10 elements at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = types::from_json<BlockHeader>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // An unknown key is not an error for a header, and its value is skipped whole even when it is
  // nested. The closing brace is cut off to make room for the extra member.
  EXPECT_TRUE(types::from_json<BlockHeader>(full.substr(0, full.size() - 1) + R"(,"extra":{"a":[1,2]}})"));
}

// Checks that a block is exactly its header followed by its body in each form, and that every form
// reads back to an equal block.
TEST(BlockForms, EveryWriterAndReaderAgree) {
  const Block& b = first_block();
  ASSERT_EQ(b.body.outputs.size(), 1u);
  ASSERT_EQ(b.body.kernels.size(), 1u);

  const std::string compact = types::to_json_string(b);
  EXPECT_EQ(compact, "{\"header\":" + types::to_json_string(b.header) + ",\"body\":" + types::to_json_string(b.body) + "}");
  EXPECT_EQ(types::from_json<Block>(compact), b);
  // Records are also accepted as an array of their values in key order, here without the keys
  // "header" and "body".
  EXPECT_EQ(types::from_json<Block>("[" + types::to_json_string(b.header) + "," + types::to_json_string(b.body) + "]"), b);

  // The existing "x" must survive: append_json adds to the string and does not replace it.
  std::string appended = "x";
  types::append_json(appended, b);
  EXPECT_EQ(appended, "x" + compact);

  const std::string pretty = types::to_json_pretty(b);
  EXPECT_EQ(pretty.find("{\n  \"header\": {\n    \"version\": 8,\n    \"height\": 0,\n    \"prev_hash\": [\n      "), 0u);
  EXPECT_EQ(types::from_json<Block>(pretty), b);
  EXPECT_EQ(nlohmann::json::parse(pretty), nlohmann::json::parse(compact));

  // A nlohmann::json object keeps its keys sorted, so "body" comes before "header" and the
  // header's keys are alphabetical, unlike the text forms, which keep the record's order.
  const nlohmann::json v = types::to_json_value(b);
  EXPECT_EQ(v.begin().key(), "body");
  std::vector<std::string> header_keys;
  for (const auto& [k, _] : v["header"].items()) header_keys.push_back(k);
  EXPECT_EQ(header_keys, (std::vector<std::string>{"body_root", "difficulty", "height", "kernel_sum", "nonce",
                                                   "prev_hash", "reward_darks", "timestamp_unix", "utxo_root",
                                                   "version"}));
  EXPECT_EQ(v, nlohmann::json::parse(compact));
  EXPECT_EQ(types::from_json_value<Block>(v), b);

  const types::Bytes bin = types::to_binary(b);
  const types::Bytes header_bin = types::to_binary(b.header);
  const types::Bytes body_bin = types::to_binary(b.body);
  // 4 for the version, 8 for the height, 4 * 32 for the hashes and sums and 4 * 8 for the
  // remaining integers give 172. The body therefore starts at offset 172, with no length or tag
  // before it.
  ASSERT_EQ(header_bin.size(), 172u);
  EXPECT_EQ(bin.size(), 172 + body_bin.size());
  EXPECT_TRUE(std::equal(header_bin.begin(), header_bin.end(), bin.begin()));
  EXPECT_TRUE(std::equal(body_bin.begin(), body_bin.end(), bin.begin() + 172));
  EXPECT_EQ(types::from_binary<Block>(bin), b);
  EXPECT_EQ(types::from_binary<Block>(types::ByteSpan(bin).first(bin.size() - 1)).error().to_string(),
            "io error: unexpected end of file");

  EXPECT_EQ(b.debug_string(), "Block { header: " + b.header.debug_string() + ", body: " + b.body.debug_string() + " }");
  EXPECT_EQ(b.debug_string().find('\n'), std::string::npos);
}

// The limit is inclusive: a text of exactly that many bytes fits.
TEST(BlockForms, BoundedBufferTakesTheExactSizeAndPassesItsRefusalOn) {
  const Block& b = first_block();
  const std::string compact = types::to_json_string(b);
  for (size_t limit : {compact.size(), compact.size() + 1000}) {
    types::BoundedBuffer sink(limit);
    ASSERT_TRUE(types::write_json(sink, b));
    EXPECT_EQ(std::string(sink.bytes().begin(), sink.bytes().end()), compact);
  }
  // One byte too few, a limit inside the header and no room at all.
  for (size_t limit : {compact.size() - 1, size_t{100}, size_t{0}}) {
    SCOPED_TRACE(limit);
    types::BoundedBuffer sink(limit);
    auto r = types::write_json(sink, b);
    ASSERT_FALSE(r);
    // What the sink itself answers for a write past its limit.
    types::BoundedBuffer probe(limit);
    EXPECT_EQ(r.error(), probe.write(types::as_bytes(compact)).error());
    // A refused write may leave part of the text in the sink, but never more than the limit.
    EXPECT_LE(sink.bytes().size(), limit);
  }
}

TEST(BlockForms, ReadingRefusals) {
  const Block& b = first_block();
  const std::string header = types::to_json_string(b.header);
  const std::string body = types::to_json_string(b.body);
  struct Case {
    std::string name, text, error;
  };
  const std::string only_header = "{\"header\":" + header + "}";
  const std::string twice = "{\"header\":" + header + ",\"header\":";
  // The columns follow from the lengths. For "header twice", the text ends in a colon, so size - 1
  // is the closing quote of the repeated key. For "one element", the bracket opens at 1 and the
  // header fills the next header.size() columns, which puts the closing bracket at header.size() +
  // 2. For "three elements", two commas and the opening bracket come before the surplus 1, hence +
  // 4.
  const std::vector<Case> cases = {
      {"no body", only_header, fmt::format("missing field `body` at line 1 column {}", only_header.size())},
      {"header twice", twice + header + "}", fmt::format("duplicate field `header` at line 1 column {}", twice.size() - 1)},
      {"one element", "[" + header + "]",
       fmt::format("invalid length 1, expected struct Block with 2 elements at line 1 column {}", header.size() + 2)},
      {"three elements", "[" + header + "," + body + ",1]",
       fmt::format("trailing characters at line 1 column {}", header.size() + body.size() + 4)},
      {"number", "1", "invalid type: integer `1`, expected struct Block at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = types::from_json<Block>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The same three elements, read from a parsed value, give another message: the whole array is
  // known, so its length can be stated, but there is no line or column left to name.
  EXPECT_EQ(types::from_json_value<Block>(nlohmann::json::parse("[" + header + "," + body + ",1]")).error().to_string(),
            "invalid length 3, expected fewer elements in array");
}

// A compact header carries the hash of its header along with four copied fields; timestamp_unix is
// called timestamp here.
TEST(CompactHeaderForms, JsonBinaryAndDebug) {
  const BlockHeader h = sample_header();
  const CompactHeader c = CompactHeader::of(h);
  EXPECT_EQ(c.hash, h.hash());
  EXPECT_EQ(types::to_json_string(c), "{\"hash\":" + types::to_json_string(c.hash) + ",\"prev_hash\":" +
                                          byte_list(1, ",") +
                                          ",\"height\":72623859790382856,\"timestamp\":1700000060,\"difficulty\":60}");
  EXPECT_EQ(c.debug_string(), "CompactHeader { hash: " + c.hash.debug_string() + ", prev_hash: Hash256(" +
                                  byte_list(1, ", ") +
                                  "), height: 72623859790382856, timestamp: 1700000060, difficulty: 60 }");
  const types::Bytes bin = types::to_binary(c);
  // Two hashes and three 64-bit integers, 88 bytes in all.
  EXPECT_EQ(bin.size(), 32u + 32 + 8 + 8 + 8);
  EXPECT_EQ(types::from_binary<CompactHeader>(bin), c);
  EXPECT_EQ(types::from_json<CompactHeader>(types::to_json_string(c)), c);
  EXPECT_EQ(types::from_json_value<CompactHeader>(types::to_json_value(c)), c);
}

}  // namespace
}  // namespace quintaros::consensus
