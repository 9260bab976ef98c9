/*
 * Checks the binary record format, its readers and writers, and the buffered sinks beneath them.
 * Expected bytes are put together by hand from little-endian integers and raw spans, so the
 * encoder is not judged by its own output. Later tests feed damaged, cut or oversized input and
 * compare the exact error text, then write through small buffers to real descriptors to see when
 * bytes reach the file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <string>
#include <vector>

#include "record_fixtures.h"
#include "types/binary.h"
#include "types/genesis_config.h"
#include "types/io.h"
#include "types/json_reader.h"
#include "types/json_value.h"
#include "types/json_writer.h"

namespace quintaros::types {
namespace {

using crypto::SchnorrSig;

// Joins the pieces in order. The spans may point at temporaries such as le64(5), which live until
// the end of the calling expression, so the list must not outlive the call.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(BinaryForm, LayoutOfTheTellingMembers) {
  const SchnorrSig sig = testing::counting_sig();
  EXPECT_EQ(to_binary(sig), cat({sig.r, sig.s}));
  // An optional is one tag byte, then the value if there is one: 65 bytes for a signature, a
  // single 0 when absent.
  EXPECT_EQ(to_binary(std::optional<SchnorrSig>(sig)), cat({std::array<uint8_t, 1>{1}, sig.r, sig.s}));
  EXPECT_EQ(to_binary(std::optional<SchnorrSig>()), Bytes{0});
  Hash256 h(sig.r);
  EXPECT_EQ(to_binary(h), Bytes(sig.r.begin(), sig.r.end()));
  for (NetworkId n : kAllNetworks) EXPECT_EQ(to_binary(n), Bytes({static_cast<uint8_t>(index(n)), 0, 0, 0}));

  // The genesis record field by field, as the layout table gives it.
  GenesisConfig g = GenesisConfig::for_network(NetworkId::Devnet);
  // Texts carry an eight-byte length in bytes and no terminator.
  auto text = [](std::string_view s) { return cat({le64(s.size()), as_bytes(s)}); };
  Bytes expected = cat({le32(2), text("quintaros"), text("QUINTAROSCOIN"), text("TAVRO"), le64(0), le32(8),
                        le64(90'000'000), le64(6), le64(7'500'000)});
  EXPECT_EQ(to_binary(g), expected);
  EXPECT_EQ(binary_size(g), expected.size());

  // The record takes 34 bytes: 8 + 2 for the text, 1 + 4 for the optional number, 8 + 2 for the
  // byte list, 1 for the bool and 8 for the last integer, whose distinct bytes would reveal a
  // wrong byte order.
  testing::Note n{"ab", 7, {9, 8}, true, 0x0102030405060708};
  EXPECT_EQ(to_binary(n), cat({text("ab"), std::array<uint8_t, 1>{1}, le32(7), le64(2), Bytes{9, 8}, Bytes{1},
                               le64(0x0102030405060708)}));
}

TEST(BinaryForm, RoundTripsOfEveryForm) {
  testing::Bundle b;
  b.network = NetworkId::Testnet;
  b.id.bytes.fill(0xab);
  b.sigs = {testing::counting_sig(), SchnorrSig{}};
  b.extra = testing::counting_sig();
  // The two notes oppose the edge values: a two-byte UTF-8 letter and an empty text, an absent
  // number and a present 0, an empty list and a filled one. UINT64_MAX would not survive a JSON
  // reader that went through double.
  b.notes = {{"caf\xc3\xa9", std::nullopt, {}, false, UINT64_MAX}, {"", 0, {0, 255}, true, 0}};
  GenesisConfig g = GenesisConfig::for_network(NetworkId::Mainnet);

  auto check = [](const auto& v) {
    using T = std::decay_t<decltype(v)>;
    // ASSERT_TRUE needs a function returning void, which this lambda is; it also keeps a failed
    // result from being dereferenced.
    auto same = [&](const auto& r) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_TRUE(*r == v);
    };
    same(from_binary<T>(to_binary(v)));
    same(from_json<T>(to_json_string(v)));
    same(from_json<T>(to_json_pretty(v)));
    same(from_json_value<T>(to_json_value(v)));
    same(from_json_content<T>(to_json_value(v)));
  };
  check(b);
  check(g);
  check(testing::counting_sig());
  check(std::optional<SchnorrSig>());
  check(std::optional<SchnorrSig>(testing::counting_sig()));
  check(b.id);
  for (NetworkId n : kAllNetworks) check(n);
}

TEST(BinaryForm, RefusalsAndTheirMessages) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  const Bytes sig64(64, 7);
  // After the text a note needs at least 18 bytes: 1 for an absent number, 8 for an empty list, 1
  // for the bool and 8 for the integer. The 22 zeros cover that, so the bad text is the only
  // reason to fail.
  auto bad_text = [](Bytes utf8) { return cat({le64(utf8.size()), utf8, Bytes(22, 0)}); };
  // The tag is judged before the payload is read: a lone 255 is a bad tag, not a short input.
  const std::vector<Case> option_cases = {
      {"tag 2", cat({Bytes{2}, sig64}), "tag for enum is not valid, found 2"},
      {"tag 255", Bytes{255}, "tag for enum is not valid, found 255"},
      {"cut short", cat({Bytes{1}, Bytes(63, 7)}), "io error: unexpected end of file"},
      {"empty", {}, "io error: unexpected end of file"},
  };
  for (const auto& c : option_cases) {
    SCOPED_TRACE(c.name);
    auto r = from_binary<std::optional<SchnorrSig>>(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The index in a UTF-8 message is where the faulty sequence starts, here 1 after the 'a'. The
  // bytes e2 82 begin a three-byte letter, so ending there is "incomplete" rather than "invalid".
  const std::vector<Case> note_cases = {
      {"bool 2", cat({le64(0), Bytes{0}, le64(0), Bytes{2}, le64(0)}),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"bad utf-8 byte", bad_text({0xff}), "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"surrogate", bad_text({'a', 0xed, 0xa0, 0x80}),
       "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"truncated sequence", cat({le64(3), Bytes{'a', 0xe2, 0x82}}),
       "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
      {"text cut short", cat({le64(5), Bytes{'a'}}), "io error: unexpected end of file"},
  };
  for (const auto& c : note_cases) {
    SCOPED_TRACE(c.name);
    auto r = from_binary<testing::Note>(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // Three networks leave 0 to 2 as valid indexes, so 3 is the first one refused.
  auto net = from_binary<NetworkId>(le32(3));
  ASSERT_FALSE(net);
  EXPECT_EQ(net.error().to_string(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

// Lengths and tags come before what they announce, so no proper prefix, from empty to one byte
// short, can pass for a complete smaller record.
TEST(BinaryForm, EveryTruncationFailsWithEndOfInput) {
  testing::Bundle b;
  b.sigs = {testing::counting_sig()};
  b.extra = SchnorrSig{};
  b.notes = {{"xy", 1, {1, 2, 3}, true, 5}};
  const Bytes full = to_binary(b);
  for (size_t n = 0; n < full.size(); ++n) {
    auto r = from_binary<testing::Bundle>(ByteSpan(full).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().to_string(), "io error: unexpected end of file") << n;
  }
}

TEST(BinaryForm, TrailingBytesAreLeftUnread) {
  const SchnorrSig sig = testing::counting_sig();
  Bytes b = to_binary(sig);
  b.insert(b.end(), {1, 2, 3});
  size_t used = 0;
  // Only the prefix form tells how much was consumed, 64 of 67 bytes here; from_binary ignores the
  // rest without an error.
  EXPECT_EQ(from_binary_prefix<SchnorrSig>(b, used), sig);
  EXPECT_EQ(used, 64u);
  EXPECT_EQ(from_binary<SchnorrSig>(b), sig);
}

// The prefix claims 2^40 bytes while two follow. Reserving what it claims would ask for a
// tebibyte, so the reader has to grow with the data that really arrives.
TEST(BinaryForm, HugeLengthPrefixReservesAtMostOneMebibyte) {
  const Bytes input = cat({le64(uint64_t{1} << 40), Bytes{5, 6}});
  ASSERT_EQ(input.size(), 10u);
  BinaryReader r(input);
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.read_byte_list(out));
  // The read itself only answers false; the reason is kept in the reader until taken.
  EXPECT_EQ(r.take_error().to_string(), "io error: unexpected end of file");
  EXPECT_LE(out.capacity(), size_t{1} << 20);

  // Lists of records reserve by bytes, not by count.
  BinaryReader sigs(input);
  std::vector<SchnorrSig> list;
  EXPECT_FALSE(sigs.read_vector(list));
  EXPECT_LE(list.capacity() * sizeof(SchnorrSig), size_t{1} << 20);
  EXPECT_EQ(from_binary<std::string>(input).error().to_string(), "io error: unexpected end of file");
}

TEST(BinaryLimits, StreamReaderStopsAtItsLimit) {
  testing::Note n{"hello", 3, {1, 2, 3, 4}, true, 9};
  const Bytes b = to_binary(n);
  {
    MemoryStream in(b);
    EXPECT_EQ(from_binary_stream<testing::Note>(in, b.size()), n);
  }
  // The note is 39 bytes long. The limits stop it before anything is read, inside the text's
  // length, inside "hello" (8 + 4 bytes) and one byte before the end.
  for (uint64_t limit : {uint64_t{0}, uint64_t{4}, uint64_t{12}, uint64_t{b.size() - 1}}) {
    SCOPED_TRACE(limit);
    MemoryStream in(b);
    auto r = from_binary_stream<testing::Note>(in, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the size limit has been reached");
  }
  // Out of input before the limit: the end-of-input error, not the limit.
  MemoryStream cut(ByteSpan(b).first(10));
  EXPECT_EQ(from_binary_stream<testing::Note>(cut, 1000).error().to_string(), "io error: unexpected end of file");
}

// Gives each test an empty file of its own, open as fd_ and removed afterwards.
class TempFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's in place, so path_ must be a writable array.
    std::snprintf(path_, sizeof path_, "/tmp/records_test_XXXXXX");
    fd_ = mkstemp(path_);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    ::close(fd_);
    ::unlink(path_);
  }
  // Reads through a second descriptor, which leaves the offset of fd_ alone and sees only what has
  // been flushed out of a BufferedFile.
  Bytes contents() {
    Bytes out;
    int fd = ::open(path_, O_RDONLY);
    FdStream in(fd);
    uint8_t buf[4096];
    for (;;) {
      auto r = in.read(buf);
      if (!r || *r == 0) break;
      out.insert(out.end(), buf, buf + *r);
    }
    ::close(fd);
    return out;
  }
  char path_[64];
  int fd_ = -1;
};

TEST_F(TempFile, SizeLimitedWriterChecksTheWholeRecordFirst) {
  GenesisConfig g = GenesisConfig::for_network(NetworkId::Testnet);
  const Bytes expected = to_binary(g);
  {
    // A 16-byte buffer would spill into the file early if encoding began before the size check.
    // The empty file afterwards shows that the refusal came first, and the second writer then
    // starts at offset 0.
    BufferedFile f(fd_, 16);
    auto r = write_binary_limited(f, g, expected.size() - 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "the size limit has been reached");
    ASSERT_TRUE(f.flush());
  }
  EXPECT_TRUE(contents().empty());
  {
    BufferedFile f(fd_, 16);
    // The limit is inclusive: a record of exactly that size is written.
    ASSERT_TRUE(write_binary_limited(f, g, expected.size()));
    ASSERT_TRUE(f.flush());
  }
  EXPECT_EQ(contents(), expected);
}

TEST_F(TempFile, JsonLinesThroughABufferedFileReadBackFromTheDescriptor) {
  const SchnorrSig sig = testing::counting_sig();
  {
    BufferedFile f(fd_, 100);  // smaller than one record: writes pass through
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(write_json(f, sig));
      ASSERT_TRUE(f.write(as_bytes("\n")));
    }
    ASSERT_TRUE(f.flush());
  }
  const std::string line = to_json_string(sig) + "\n";
  Bytes all = contents();
  EXPECT_EQ(std::string(all.begin(), all.end()), line + line + line);
  int fd = ::open(path_, O_RDONLY);
  FdStream in(fd);
  auto first = from_json_stream<SchnorrSig>(in);
  ::close(fd);
  ASSERT_FALSE(first);  // three values: the second one is trailing
  EXPECT_EQ(first.error().to_string(), "trailing characters at line 2 column 1");
}

// With 6 of 10 bytes used, a write of 5 is refused whole and the size stays 6. Four more fill the
// buffer exactly; after that an empty write still succeeds and a single byte does not.
TEST(IoSinks, BoundedBufferAppendsWholeWritesOrNothing) {
  BoundedBuffer b(10);
  EXPECT_TRUE(b.write(as_bytes("123456")));
  auto r = b.write(as_bytes("78901"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData);
  EXPECT_EQ(r.error().message, "peer message exceeds 10 bytes");
  EXPECT_EQ(b.bytes().size(), 6u);
  EXPECT_TRUE(b.write(as_bytes("7890")));
  EXPECT_TRUE(b.write({}));
  EXPECT_FALSE(b.write(as_bytes("x")));
  EXPECT_EQ(std::string(b.bytes().begin(), b.bytes().end()), "1234567890");
}

TEST(IoSinks, WriteFailureOfTheDescriptorIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: the write fails with EPIPE
  // Without this SIGPIPE would end the test process before write could return EPIPE, which is
  // error 32 on Linux. The setting lasts for the rest of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The buffer is smaller than the record, so write_json reaches the descriptor and meets the
  // error without a flush.
  BufferedFile f(fds[1], 8);
  auto r = write_json(f, testing::counting_sig());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("(os error 32)"), std::string::npos) << r.error().message;
  ::close(fds[1]);
}

}  // namespace
}  // namespace quintaros::types
