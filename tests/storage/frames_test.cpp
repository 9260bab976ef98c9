// The framing of chain files with a stand-in record: a payload decodes when it starts
// with 'B', so these cases show the framing rules and their messages alone.
#include "storage/detail/frames.h"

#include <gtest/gtest.h>

#include <optional>

#include "frame_stand_in.h"

namespace quintaros::storage::detail {
namespace {

using codec::Format;

constexpr auto decode = test_support::decode_stand_in;

// Puts a four-byte little-endian length before each payload, so a record takes its payload size
// plus 4 bytes.
types::Bytes framed(std::initializer_list<std::string> payloads) {
  types::Bytes out;
  for (auto p : payloads) {
    auto len = types::le32(static_cast<uint32_t>(p.size()));
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

types::Bytes prefix(uint32_t n) {
  auto b = types::le32(n);
  return types::Bytes(b.begin(), b.end());
}

types::Bytes text(std::string_view s) { return types::Bytes(s.begin(), s.end()); }

// Takes a by value and returns it extended, so calls can be nested to append a damaged tail to
// good records.
types::Bytes concat(types::Bytes a, const types::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  Format format;
  types::Bytes data;
  std::vector<std::string> records;
  // Offset just past each good record. For "B1" and "B22" in binary that is 4 + 2 = 6, then 6 + 4
  // + 3 = 13. In JSON the newline counts too, and so do blank lines before a record: the second
  // "B2" line ends at 10 after 3 + 1 + 3 + 3 bytes.
  std::vector<uint64_t> ends;
  std::optional<std::string> error;
  // Where the bad record starts, counting its length prefix; in this table that is the end of the
  // last good record, or 0 when there is none.
  uint64_t error_offset = 0;
};

TEST(Frames, DecodesGoodPrefixesAndNamesTheFirstBadRecord) {
  // One more than the limit of 8388608. This claim is refused for its size, while a claim of
  // exactly the limit gets past that check and fails only because the file ends early.
  const types::Bytes huge = prefix(8'388'609);
  // A length of 123 is stored as 7b 00 00 00 and 0x7B20 as 20 7b 00 00, so the first bytes alone
  // look like JSON text. Such files must still be read as binary, and a bad first record of 123
  // bytes must be reported as corrupt, not as JSON.
  const std::vector<Case> cases = {
      {"empty binary file", Format::Binary, {}, {}, {}, std::nullopt},
      {"two records", Format::Binary, framed({"B1", "B22"}), {"B1", "B22"}, {6, 13}, std::nullopt},
      {"truncated length prefix", Format::Binary, concat(framed({"B1"}), {3, 0}), {"B1"}, {6},
       "block 1 has a truncated length prefix", 6},
      {"oversized claim", Format::Binary, concat(framed({"B1"}), concat(huge, text("B"))), {"B1"}, {6},
       "block 1 claims 8388609 bytes \u2014 the file is corrupt", 6},
      {"claim at the limit is read", Format::Binary, concat(prefix(8'388'608), text("B")),
       {}, {}, "block 0 is truncated after 8388608 declared bytes: unexpected end of file", 0},
      {"torn payload", Format::Binary, concat(framed({"B1"}), types::Bytes{5, 0, 0, 0, 'B', 'x'}), {"B1"}, {6},
       "block 1 is truncated after 5 declared bytes: unexpected end of file", 6},
      {"garbage payload", Format::Binary, framed({"B1", "zz", "B3"}), {"B1"}, {6}, "block 1 is corrupt: not a block",
       6},
      {"JSON read as binary", Format::Binary, text(" \n{\"header\":1}\n"), {}, {},
       "this file holds JSON, not the binary format \u2014 rename it to blocks.jsonl and the node will read it", 0},
      // First lengths whose low bytes spell '{' or a blank and '{': binary all the same.
      {"first record of 123 bytes", Format::Binary, framed({"B" + std::string(122, 'x'), "B2"}),
       {"B" + std::string(122, 'x'), "B2"}, {127, 133}, std::nullopt},
      {"first record of 0x7B20 bytes", Format::Binary, framed({"B" + std::string(0x7B1F, 'x')}),
       {"B" + std::string(0x7B1F, 'x')}, {4 + 0x7B20}, std::nullopt},
      {"first record of 123 bytes that fails", Format::Binary, framed({std::string(123, 'x')}), {}, {},
       "block 0 is corrupt: not a block", 0},
      {"JSON lines with blank lines", Format::Json, text("B1\n\n  \nB2\n"), {"B1", "B2"}, {3, 10}, std::nullopt},
      {"unterminated last line that decodes", Format::Json, text("B1\nB2"), {"B1", "B2"}, {3, 5}, std::nullopt},
      {"torn last JSON line", Format::Json, text("B1\nB2\n{\"hea"), {"B1", "B2"}, {3, 6},
       "block 2 is corrupt: not a block", 6},
      {"garbage line in the middle", Format::Json, text("B1\nxx\nB3\n"), {"B1"}, {3},
       "block 1 is corrupt: not a block", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = scan_frames<std::string>(c.data, c.format, decode);
    // Checked for failing cases too: the records before the first bad one are kept, and nothing
    // after it is, even when a later one would decode.
    EXPECT_EQ(frames.records, c.records);
    EXPECT_EQ(frames.ends, c.ends);
    ASSERT_EQ(frames.failure.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(frames.failure->error.message, *c.error);
      // Torn, oversized and undecodable records are all Corrupt, as is JSON found in a binary
      // file.
      EXPECT_EQ(frames.failure->error.kind, StorageError::Kind::Corrupt);
      EXPECT_EQ(frames.failure->offset, c.error_offset);
    }
  }
}

TEST(Frames, AJsonLineAboveTheRecordLimitIsRefusedWithoutDecoding) {
  std::string line(files::kMaxRecordBytes + 1, ' ');
  line[0] = 'B';
  line += '\n';
  auto frames = scan_frames<std::string>(types::as_bytes(line), Format::Json, decode);
  ASSERT_TRUE(frames.failure);
  // The newline was added after the line was filled and is not counted: 8388609 is the limit plus
  // one.
  EXPECT_EQ(frames.failure->error.message, "block 0 is corrupt: block of 8388609 bytes exceeds the record limit");
}

}  // namespace
}  // namespace quintaros::storage::detail
