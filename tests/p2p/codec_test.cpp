// Peer lines at their limits, in both modes, and the reading errors in order.
#include "p2p/codec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "peer_fixture.h"
#include "types/json_writer.h"

namespace quintaros::p2p {
namespace {

using net::NetError;

// An error message whose plain JSON text is exactly `size` bytes.
PeerMsg error_of_size(size_t size) {
  const size_t frame = types::to_json_string(PeerMsg{ErrorMsg{""}}).size();
  return PeerMsg{ErrorMsg{std::string(size - frame, 'x')}};
}

// A transaction whose range proof of `n` bytes of 255 makes its plain text about twice
// its compact text.
PeerMsg tx_with_proof(size_t n, uint32_t version = 1) {
  ledger::tx::Transaction tx = testing::sample_tx();
  tx.version = version;
  tx.outputs.at(0).range_proof.bytes.assign(n, 255);
  return PeerMsg{TxMsg{std::move(tx)}};
}

const NetError kTooLarge = NetError::invalid_data("peer message exceeds 4194304 bytes");

TEST(WriteLine, PlainLimit) {
  auto at = encode_line(error_of_size(MAX_MSG_BYTES - 1), false);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->size(), MAX_MSG_BYTES);
  EXPECT_EQ(at->back(), '\n');
  auto over = encode_line(error_of_size(MAX_MSG_BYTES), false);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kTooLarge);
}

TEST(WriteLine, CompactLimitIsOnTheRewrittenText) {
  // Find the proof length whose compact text is exactly one byte short of the wire limit.
  auto compact_size = [](size_t n, uint32_t v) { return encode_line(tx_with_proof(n, v), true)->size(); };
  const size_t base = compact_size(1000, 1);
  size_t want = MAX_MSG_BYTES;  // with the newline
  size_t n = 1000 + (want - base) / 2;
  uint32_t version = (want - base) % 2 ? 10 : 1;  // one more digit fixes an odd gap
  ASSERT_EQ(compact_size(n, version), want);

  const PeerMsg fits = tx_with_proof(n, version);
  EXPECT_GT(types::to_json_string(fits).size(), MAX_MSG_BYTES * 3 / 2);  // far over the plain limit
  EXPECT_EQ(encode_line(fits, false).error(), kTooLarge);
  auto line = encode_line(fits, true);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(decode_line(*line), fits);

  auto over = encode_line(tx_with_proof(n, version * 10), true);  // one byte more
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), kTooLarge);
  // Past 8,388,608 bytes before the rewrite the message is refused however well it compacts.
  EXPECT_EQ(encode_line(error_of_size(kMaxCompactSourceBytes + 1), true).error(), kTooLarge);
}

TEST(WriteLine, NothingReachesTheStreamWhenTooLarge) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  net::OwnedFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(write_msg_mode(a.get(), error_of_size(MAX_MSG_BYTES), false).error(), kTooLarge);
  ASSERT_TRUE(write_msg_mode(a.get(), PeerMsg{Ping{3}}, true));
  net::LineReader reader(b.get());
  EXPECT_EQ(read_msg(reader), PeerMsg{Ping{3}});  // the first line the peer sees
}

struct ReadCase {
  std::string name, input;
  std::vector<std::variant<PeerMsg, NetError>> expect;  // one per read_msg call
};

TEST(ReadMsg, LinesAndErrorsInOrder) {
  const std::string ping = R"({"type":"ping","nonce":1})";
  const NetError closed = NetError::eof("peer closed");
  const std::string at_limit = types::to_json_string(error_of_size(MAX_MSG_BYTES - 1));
  // A ping with an unknown member: the line nests `levels` deep in all.
  const auto deep_ping = [](size_t levels) {
    return R"({"type":"ping","nonce":1,"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}\n";
  };
  const std::vector<ReadCase> cases = {
      {"nothing", "", {closed}},
      {"two in one segment", ping + "\n" + R"({"type":"get_peers"})" + "\n", {PeerMsg{Ping{1}}, PeerMsg{GetPeers{}}, closed}},
      {"carriage return and blanks", "  " + ping + " \r\n", {PeerMsg{Ping{1}}}},
      {"Unicode white space", "\u00a0\u3000" + ping + "\u2028\n", {PeerMsg{Ping{1}}}},
      {"compact line", R"({"type":"ping","nonce":1,"skip":"hex:00ff"})" "\n", {PeerMsg{Ping{1}}}},
      {"ends inside a line", ping, {NetError::invalid_data("message truncated or oversized")}},
      {"not UTF-8", "{\"type\":\"error\",\"message\":\"\xff\"}\n", {NetError::invalid_data("non-utf8 message")}},
      {"newline alone", "\n", {NetError::invalid_data("EOF while parsing a value at line 1 column 0")}},
      {"unknown kind, then the next line", R"({"type":"nope"})" "\n" + ping + "\n",
       {NetError::invalid_data("unknown variant `nope`, expected one of `hello`, `hello_ok`, `get_peers`, `peers`, "
                               "`ping`, `pong`, `get_blocks`, `blocks`, `inv_block`, `get_block`, `block`, `tx`, "
                               "`get_status`, `status`, `error` at line 1 column 14"),
        PeerMsg{Ping{1}}}},
      {"line of exactly the limit", at_limit + "\n", {error_of_size(MAX_MSG_BYTES - 1), closed}},
      {"one byte over the limit", "x" + at_limit + "\n",
       {NetError::invalid_data("peer message exceeds 4194304 bytes \u2014 disconnecting")}},
      {"the limit without a newline", at_limit + "x", {NetError::invalid_data("message truncated or oversized")}},
      // The nesting limit holds for members nobody reads, too; the next line still reads.
      {"unknown member, 127 levels in all", deep_ping(127), {PeerMsg{Ping{1}}, closed}},
      {"unknown member, 128 levels in all", deep_ping(128) + ping + "\n",
       {NetError::invalid_data("recursion limit exceeded at line 1 column 156"), PeerMsg{Ping{1}}}},
      {"unknown member, 100,000 levels", deep_ping(100000),
       {NetError::invalid_data("recursion limit exceeded at line 1 column 156"), closed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = net::LineReader::from_memory(types::as_bytes(c.input));
    for (const auto& want : c.expect) {
      auto got = read_msg(reader);
      if (const auto* msg = std::get_if<PeerMsg>(&want)) {
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, *msg);
      } else {
        ASSERT_FALSE(got.has_value()) << got->debug_string();
        EXPECT_EQ(got.error(), std::get<NetError>(want)) << got.error().message;
      }
    }
  }
}

TEST(ReadMsg, PagesRoundTripOverASocketInBothModes) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  net::OwnedFd a(fds[0]), b(fds[1]);
  const std::vector<consensus::Block> page = testing::blocks_from(10, 4);
  const PeerMsg owned{Blocks{page}};
  std::thread writer([&] {
    for (bool compact : {false, true}) {
      EXPECT_TRUE(write_msg_mode(a.get(), owned, compact));
      EXPECT_TRUE(write_msg_mode(a.get(), BorrowedBlocks{page}, compact));
    }
  });
  net::LineReader reader(b.get());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_msg(reader), owned);
  writer.join();
  EXPECT_LT(encode_line(owned, true)->size(), encode_line(owned, false)->size());
}

}  // namespace
}  // namespace quintaros::p2p
