// Reading a chain file front to back through a small buffer gives the records and the
// failure that framing the whole bytes at once gives, at every buffer size, with the
// framing tests' stand-in record.
#include "storage/detail/frame_stream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "frame_stand_in.h"
#include "storage/detail/frames.h"
#include "support/temp_dir.h"

namespace quintaros::storage::detail {
namespace {

using codec::Format;

constexpr auto decode = test_support::decode_stand_in;

// Each payload follows its length as four little-endian bytes: "B1" becomes 02 00 00 00 'B' '1',
// six bytes in all.
std::string framed(std::initializer_list<std::string> payloads) {
  std::string out;
  for (const auto& p : payloads) {
    const auto len = types::le32(static_cast<uint32_t>(p.size()));
    out.append(len.begin(), len.end());
    out += p;
  }
  return out;
}

// A length with no payload behind it, for records that claim more than the file holds.
std::string prefix(uint32_t n) {
  const auto b = types::le32(n);
  return std::string(b.begin(), b.end());
}

struct Case {
  const char* name;
  Format format;
  std::string contents;
};

std::vector<Case> cases() {
  // One byte over the record limit, 8388609 in all, so the line is also longer than two of the
  // largest 4 MiB chunks used below.
  const std::string long_line(files::kMaxRecordBytes + 1, 'B');
  const std::string long_blank(files::kMaxRecordBytes + 3, ' ');
  return {
      {"BinaryRecords", Format::Binary, framed({"B1", "B22", "B333"})},
      {"BinaryEmpty", Format::Binary, ""},
      {"BinaryTruncatedPrefix", Format::Binary, framed({"B1"}) + "\x02\x00"},
      {"BinaryClaimsTooMuch", Format::Binary, framed({"B1"}) + prefix(files::kMaxRecordBytes + 1)},
      {"BinaryTruncatedPayload", Format::Binary, framed({"B1"}) + prefix(10) + "B12"},
      {"BinaryCorruptRecord", Format::Binary, framed({"B1", "X2", "B3"})},
      {"BinaryCorruptFirstRecord", Format::Binary, framed({"X1", "B2"})},
      {"JsonTextInBinaryFile", Format::Binary, "  {\"a\":1}\n{\"b\":2}\n"},
      {"JsonTextWithZeroByte", Format::Binary, std::string("{\"a\"\0:1}\n", 9)},
      {"JsonLines", Format::Json, "B1\n\n  \nB22\nB333\n"},
      {"JsonLastLineUnended", Format::Json, "B1\nB22"},
      {"JsonCorruptLine", Format::Json, "B1\n\nX2\nB3\n"},
      {"JsonOverlongLine", Format::Json, "B1\n" + long_line + "\nB3\n"},
      {"JsonOverlongBlankLine", Format::Json, "B1\n" + long_blank + "\nB3\n"},
      {"JsonEmpty", Format::Json, ""},
  };
}

class FrameStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(FrameStreamTest, GivesTheRecordsAndFailureOfTheWholeBytesAtEveryBufferSize) {
  const Case& c = GetParam();
  const types::ByteSpan bytes = types::as_bytes(c.contents);
  // The reference result. Cases carry no expected values of their own; the stream must agree with
  // scan_frames on whatever it makes of the same bytes.
  const auto want = scan_frames<std::string>(bytes, c.format, decode);
  testing::TempDir dir;
  const auto file = dir.path() / "blocks";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(file, std::ios::binary) << c.contents;

  // With a chunk of 1 even the four-byte length prefix is split across reads; with 4 MiB the short
  // files fit in one.
  for (uint64_t chunk : {uint64_t{1}, uint64_t{7}, uint64_t{64}, uint64_t{4} << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    FrameStream frames(Env::posix(), file, c.format, chunk);
    std::vector<std::string> records;
    std::vector<uint64_t> starts, ends;
    std::optional<FrameFailure> failure;
    // next() gives nothing both at a clean end and at a framing failure; failure() tells them
    // apart after the loop.
    while (auto frame = frames.next()) {
      auto record = decode(frame->payload);
      if (!record) {
        // The stream does not decode, so the caller hands a bad payload back to get a failure with
        // its offset and message. Reading stops there because scan_frames also keeps only the
        // records before the first bad one.
        failure = frames.corrupt(*frame, record.error());
        break;
      }
      // Blank JSON lines take no index: in JsonLines, B22 follows two of them and is still record
      // 1.
      EXPECT_EQ(frame->index, records.size());
      records.push_back(*record);
      starts.push_back(frame->start);
      ends.push_back(frame->end);
    }
    if (!failure) failure = frames.failure();
    EXPECT_EQ(records, want.records);
    EXPECT_EQ(starts, want.starts);
    EXPECT_EQ(ends, want.ends);
    ASSERT_EQ(failure.has_value(), want.failure.has_value());
    if (failure) {
      EXPECT_EQ(failure->offset, want.failure->offset);
      EXPECT_EQ(failure->error.message, want.failure->error.message);
      EXPECT_EQ(failure->error.kind, want.failure->error.kind);
    }
  }
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores, hence no spaces in them.
INSTANTIATE_TEST_SUITE_P(Framing, FrameStreamTest, ::testing::ValuesIn(cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(FrameStream, AnUnreadableFileIsAnIoFailure) {
  testing::TempDir dir;
  // A file that cannot be opened shows up at the first next(), as a failure of kind Io rather than
  // as an empty file.
  FrameStream frames(Env::posix(), dir.path() / "missing", Format::Binary);
  EXPECT_FALSE(frames.next());
  ASSERT_TRUE(frames.failure());
  EXPECT_EQ(frames.failure()->error.kind, StorageError::Kind::Io);
}

}  // namespace
}  // namespace quintaros::storage::detail
