/*
 * Pins the stored and transmitted forms of a block header and of the compact header derived from
 * it. One fixture header and its hand-written JSON text serve as the reference. The reader cases
 * edit that text and expect either the same header back or a given error.
 */
#include "consensus/block_header.h"

#include <gtest/gtest.h>

#include "header_fixture.h"
#include "types/binary.h"
#include "types/json_reader.h"
#include "types/json_writer.h"

namespace quintaros::consensus {
namespace {

using test_support::byte_list;

BlockHeader header() { return test_support::filled_header(41, 0x0102030405060708); }

std::string header_json() {
  return R"({"version":8,"height":41,"prev_hash":)" + byte_list(1) + R"(,"utxo_root":)" + byte_list(2) + R"(,"kernel_sum":)" +
         byte_list(3) + R"(,"body_root":)" + byte_list(4) +
         R"(,"timestamp_unix":1700000000,"difficulty":60,"nonce":72623859790382856,"reward_darks":600000000})";
}

// The offsets below are running sums of the field widths: 4 + 8 = 12 for the first hash, then
// steps of 32 up to 140, where the integers begin. The nonce at 156 follows the timestamp and the
// difficulty, eight bytes each.
TEST(BlockHeaderRecord, CompactJsonAndBinaryForms) {
  const BlockHeader h = header();
  EXPECT_EQ(types::to_json_string(h), header_json());
  const types::Bytes bin = types::to_binary(h);
  ASSERT_EQ(bin.size(), BlockHeader::kBinarySize);
  EXPECT_EQ(types::read_le32(bin.data()), 8u);
  EXPECT_EQ(types::read_le64(bin.data() + 4), 41u);
  EXPECT_EQ(bin[12], 1);
  EXPECT_EQ(bin[44], 2);
  EXPECT_EQ(bin[76], 3);
  EXPECT_EQ(bin[108], 4);
  EXPECT_EQ(types::read_le64(bin.data() + 140), 1'700'000'000u);
  EXPECT_EQ(types::read_le64(bin.data() + 156), 0x0102030405060708u);
  EXPECT_EQ(types::from_binary<BlockHeader>(bin).value(), h);
  EXPECT_EQ(types::from_json<BlockHeader>(header_json()).value(), h);
}

TEST(BlockHeaderRecord, ReaderRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string error_prefix;  // empty: reads as header()
  };
  const std::string j = header_json();
  // The search for the next comma starts at + 1 to pass the one before the key. That next comma
  // stays and now separates body_root's later neighbours, so the text is still valid JSON.
  const std::string without_nonce = [&] {
    std::string s = j;
    const auto at = s.find(R"(,"nonce":)");
    s.erase(at, s.find(',', at + 1) - at);
    return s;
  }();
  const std::vector<Case> cases = {
      {"unknown key skipped", R"({"extra":{"a":[1,2]},)" + j.substr(1), ""},
      {"keys in another order", R"({"reward_darks":600000000,)" + [&] {
         // Moves the last member to the front: substr(1) drops the opening brace, and the old
         // member is cut off at its comma.
         std::string s = j.substr(1);
         const auto at = s.find(R"(,"reward_darks")");
         return s.substr(0, at) + "}";
       }(),
       ""},
      {"missing nonce", without_nonce, "missing field `nonce`"},
      {"duplicate height", R"({"height":1,)" + j.substr(1), "duplicate field `height`"},
      {"short hash", [&] {
         std::string s = j;
         // The first match is prev_hash, the only field filled with ones.
         s.replace(s.find(byte_list(1)), byte_list(1).size(), "[1,1]");
         return s;
       }(),
       "invalid length 2, expected an array of length 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = types::from_json<BlockHeader>(c.text);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, header());
    } else {
      ASSERT_FALSE(r.has_value());
      // Only the start is compared, so these cases do not depend on the position at the end of the
      // message.
      EXPECT_EQ(r.error().to_string().substr(0, c.error_prefix.size()), c.error_prefix);
    }
  }
  auto cut = types::to_binary(header());
  cut.pop_back();
  EXPECT_FALSE(types::from_binary<BlockHeader>(cut).has_value());
}

TEST(CompactHeaderRecord, FormsAndDerivation) {
  const BlockHeader h = header();
  const CompactHeader c = CompactHeader::of(h);
  EXPECT_EQ(c.hash, h.hash());
  EXPECT_EQ(c.prev_hash, h.prev_hash);
  EXPECT_EQ(c.height, 41u);
  EXPECT_EQ(c.timestamp, 1'700'000'000u);
  EXPECT_EQ(c.difficulty, 60u);
  const std::string json = types::to_json_string(c);
  EXPECT_EQ(json.substr(0, 9), R"({"hash":[)");
  // The leading bracket closes the hash list, so this also proves that prev_hash follows it
  // directly.
  EXPECT_NE(json.find(R"(],"prev_hash":)" + byte_list(1) + R"(,"height":41,"timestamp":1700000000,"difficulty":60})"),
            std::string::npos);
  EXPECT_EQ(types::to_binary(c).size(), 32u + 32 + 8 + 8 + 8);
  EXPECT_EQ(types::from_binary<CompactHeader>(types::to_binary(c)).value(), c);
}

}  // namespace
}  // namespace quintaros::consensus
