// Chain files of real blocks: round trips in both encodings and the corruptions a crash,
// a bad disk or a mistaken rename produce. The framing rules alone are in frames_test.
#include "storage/codec.h"

#include <gtest/gtest.h>

#include "chain_fixture.h"
#include "storage/fault_env.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quintaros::storage::codec {
namespace {

// Writes three real blocks in the binary and JSON-lines encodings and checks what the readers make
// of the bytes, intact or damaged. Most tests take these sample blocks, turn them into records in
// memory, then cut, overwrite or pad a copy at a known offset. read_blocks gives the blocks or an
// error, while scan_records also tells where each record ends and what stopped it, which the tests
// use to place their damage. Writing goes through an Env, so the last test can see that a refused
// block leaves no bytes behind.
std::vector<consensus::Block> sample_blocks() {
  const auto& chain = test_support::devnet_chain(3);
  return {chain.blocks().begin(), chain.blocks().end()};
}

// Records are joined with nothing between them and no file header, so the result has the layout of
// a chain file.
types::Bytes file_of(const std::vector<consensus::Block>& blocks, Format format) {
  types::Bytes out;
  for (const auto& b : blocks) {
    auto r = encode_block(b, format);
    EXPECT_TRUE(r);
    out.insert(out.end(), r->begin(), r->end());
  }
  return out;
}

TEST(Codec, BothEncodingsRoundTripThroughAFile) {
  const auto blocks = sample_blocks();
  for (Format format : {Format::Binary, Format::Json}) {
    SCOPED_TRACE(debug_name(format));
    testing::TempDir dir;
    const auto path = dir.path() / chain_file_name(format);
    {
      auto file = Env::posix().open_writable(path, OpenMode::Exclusive);
      ASSERT_TRUE(file);
      for (const auto& b : blocks) ASSERT_TRUE(write_block(**file, b, format));
      // The file is closed, and its handle destroyed at the end of this scope, before the path is
      // read back.
      ASSERT_TRUE((*file)->close());
    }
    auto read = read_blocks(Env::posix(), path, format);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, blocks);
    const types::Bytes bytes = file_of(blocks, format);
    auto scan = scan_records(bytes, format);
    ASSERT_EQ(scan.ends.size(), 3u);
    // Each entry is the offset just past a record, so the last one equals the file size when no
    // bytes are left over.
    EXPECT_EQ(scan.ends.back(), bytes.size());
    EXPECT_FALSE(scan.failure);
  }
}

TEST(Codec, JsonRecordsAreOneCompactLineEach) {
  const auto blocks = sample_blocks();
  const types::Bytes bytes = file_of(blocks, Format::Json);
  const std::string text(bytes.begin(), bytes.end());
  // Three newlines for three blocks: each record ends in one and has none inside, so a line is
  // exactly one record.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.rfind("{\"header\":{\"version\":", 0), 0u);
}

TEST(Codec, CorruptFilesNameTheFailingBlock) {
  const auto blocks = sample_blocks();
  const types::Bytes binary = file_of(blocks, Format::Binary);
  const types::Bytes json = file_of(blocks, Format::Json);
  // The offset where block 1's length prefix starts. Damage placed from here on leaves block 0
  // readable, so the error must name block 1.
  const uint64_t first = scan_records(binary, Format::Binary).ends[0];
  // Both helpers take their bytes by value, so the cases all start from the same intact file.
  auto cut = [](types::Bytes b, uint64_t n) {
    b.resize(n);
    return b;
  };
  auto with = [](types::Bytes b, uint64_t at, std::initializer_list<uint8_t> put) {
    std::copy(put.begin(), put.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Read from the intact file, because the message for a torn payload repeats the length that the
  // prefix declared.
  const uint32_t second_len = types::read_le32(binary.data() + first);
  struct Case {
    std::string name;
    Format format;
    types::Bytes data;
    std::string error;  // exact; or, after "prefix:", the start of the message
  };
  // Cutting at first + 2 leaves two of the four length bytes, and at first + 4 + 10 the whole
  // prefix with ten payload bytes. The bytes 01 00 80 00 are little-endian 0x00800001, or 8388609,
  // one more than 8 MiB. The garbage lies just after the fixed-size header, so the header still
  // decodes and the body fails. Dropping 20 bytes of JSON tears the last line, which is block 2.
  const std::vector<Case> cases = {
      {"truncated length prefix", Format::Binary, cut(binary, first + 2), "block 1 has a truncated length prefix"},
      {"oversized claim", Format::Binary, with(binary, first, {0x01, 0x00, 0x80, 0x00}),
       "block 1 claims 8388609 bytes \u2014 the file is corrupt"},
      {"torn payload", Format::Binary, cut(binary, first + 4 + 10),
       fmt::format("block 1 is truncated after {} declared bytes: unexpected end of file", second_len)},
      {"garbage payload", Format::Binary,
       with(binary, first + 4 + consensus::BlockHeader::kBinarySize, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "prefix:block 1 is corrupt: "},
      {"JSON read as binary", Format::Binary, json,
       "this file holds JSON, not the binary format \u2014 rename it to blocks.jsonl and the node will read it"},
      {"torn last JSON line", Format::Json, cut(json, json.size() - 20), "prefix:block 2 is corrupt: "},
      {"binary read as JSON", Format::Json, binary, "prefix:block 0 is corrupt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_blocks(c.data, c.format);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Corrupt);
    if (c.error.starts_with("prefix:")) {
      // The decoder's own message follows the index.
      const std::string head = c.error.substr(7);
      EXPECT_EQ(r.error().message.rfind(head, 0), 0u) << r.error().message;
      // The message must be longer than the fixed part, or it would give the index without a
      // reason.
      EXPECT_GT(r.error().message.size(), head.size());
    } else {
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(Codec, BytesAfterABlockInsideItsPayloadAreIgnored) {
  const auto blocks = sample_blocks();
  types::Bytes record = *encode_block(blocks[0], Format::Binary);
  record.insert(record.end(), {1, 2, 3});
  // The length excludes its own four bytes. Rewriting it puts the three extra bytes inside the
  // payload; with the old length they would read as the start of another record with a truncated
  // prefix.
  const auto len = types::le32(static_cast<uint32_t>(record.size() - 4));
  std::copy(len.begin(), len.end(), record.begin());
  auto r = read_blocks(record, Format::Binary);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, std::vector<consensus::Block>{blocks[0]});
}

// A binary file starts with its first record's length, whose low bytes may read as "{"
// or as a blank and "{": such a file is binary all the same. Only a file whose first
// record fails and whose text opens like JSON is taken for a misnamed JSON-lines file.
TEST(Codec, ABinaryFileIsReadAsBinaryWhateverItsFirstLengthBytesSpell) {
  const consensus::Block small{};  // no transaction: 198 bytes
  const consensus::Block coinbase = sample_blocks()[0];
  // The block's record grown to `payload` bytes, which the reader ignores after the block.
  const auto record_of = [](const consensus::Block& b, uint32_t payload) {
    types::Bytes r = *encode_block(b, Format::Binary);
    // The block must already fit in the requested payload, because the resize below would
    // otherwise cut it instead of padding it.
    EXPECT_LE(r.size() - 4, payload);
    r.resize(4 + payload, 0);
    const auto len = types::le32(payload);
    std::copy(len.begin(), len.end(), r.begin());
    return r;
  };
  struct Case {
    std::string name;
    // A reference, so the blocks must outlive the table; both are locals of the test.
    const consensus::Block& block;
    uint32_t payload;
  };
  // In little-endian order 0x17B is stored as 7B 01 00 00, and 7B is the character '{'. Likewise
  // 0x7B20 is stored as 20 7B 00 00, a space and then '{'.
  for (const Case& c : {Case{"379 bytes, a length starting with '{'", small, 0x17B},
                        Case{"0x7B20 bytes, a blank and then '{'", coinbase, 0x7B20}}) {
    SCOPED_TRACE(c.name);
    types::Bytes file = record_of(c.block, c.payload);
    // A second, ordinary record follows the padded one, so the reader must skip the full declared
    // length to find it.
    const types::Bytes second = *encode_block(coinbase, Format::Binary);
    file.insert(file.end(), second.begin(), second.end());
    auto r = read_blocks(file, Format::Binary);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (std::vector<consensus::Block>{c.block, coinbase}));
  }

  // A JSON-lines file read as binary still gets the hint, blank lines before it or not.
  for (std::string_view prefix : {"", "\n \t"}) {
    types::Bytes json(prefix.begin(), prefix.end());
    const types::Bytes line = *encode_block(coinbase, Format::Json);
    json.insert(json.end(), line.begin(), line.end());
    // Taken as a length, the opening characters {"he are 7B 22 68 65, about 1.7 billion, so the
    // first record fails and the JSON check gets its turn. The blank prefix also gives a huge
    // number.
    auto r = read_blocks(json, Format::Binary);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "this file holds JSON, not the binary format \u2014 rename it to blocks.jsonl and the node will read it");
  }
}

// The fuzz finding that showed the fault: its blocks, written again, scan back the same.
TEST(Codec, TheChainFileFuzzFindingRoundTrips) {
  const std::string input = testing::read_file(std::filesystem::path(QUINTAROS_TEST_DATA_DIR) /
                                               "../../fuzz/corpus/storage_chain_file_fuzz/storage_chain_file_fuzz-json-guess");
  ASSERT_FALSE(input.empty());
  // The low bit of the first input byte picks the encoding, and the remaining bytes are the file.
  const auto format = (static_cast<uint8_t>(input[0]) & 1) ? Format::Json : Format::Binary;
  const types::Bytes file(input.begin() + 1, input.end());
  auto scan = scan_records(file, format);
  // The scan may stop at a bad record, which is allowed here; the blocks before it are what gets
  // written again.
  ASSERT_FALSE(scan.records.empty());
  types::Bytes again;
  for (const auto& b : scan.records) {
    auto r = encode_block(b, format);
    ASSERT_TRUE(r);
    again.insert(again.end(), r->begin(), r->end());
  }
  auto rescan = scan_records(again, format);
  EXPECT_FALSE(rescan.failure) << rescan.failure->error.message;
  // Blocks are compared, not bytes: the input may hold bytes the reader ignores, which are not
  // written again.
  EXPECT_EQ(rescan.records, scan.records);
}

TEST(Codec, ABlockAboveTheRecordLimitIsRefusedBeforeAnyByteIsWritten) {
  consensus::Block big = sample_blocks()[0];
  // 90,000 inputs of about 98 bytes come to some 8.8 million bytes, above 8 MiB, so the binary
  // form is already too large. The inputs are default values, since size is all that matters here.
  big.body.inputs.resize(90'000);  // ~98 bytes each in binary
  for (Format format : {Format::Binary, Format::Json}) {
    SCOPED_TRACE(debug_name(format));
    testing::TempDir dir;
    testing::FaultEnv env;
    auto file = env.open_writable(dir.path() / "f", OpenMode::Exclusive);
    ASSERT_TRUE(file);
    auto r = write_block(**file, big, format);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::TooLarge);
    EXPECT_EQ(r.error().message.rfind("block of ", 0), 0u);
    EXPECT_NE(r.error().message.find(" bytes exceeds the record limit"), std::string::npos);
    // Opening the file is logged too, so the test looks for appends rather than an empty log. A
    // refusal after a partial write would leave a torn record at the end of a chain file.
    EXPECT_TRUE(env.matching("append").empty());
  }
}

}  // namespace
}  // namespace quintaros::storage::codec
