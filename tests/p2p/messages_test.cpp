// Peer messages: the exact text of every kind, the object and array forms as read, the
// defaults of hello and hello_ok, the refusals, and the Debug texts.
#include "p2p/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peer_fixture.h"
#include "types/json_writer.h"

namespace quintaros::p2p {
namespace {

using testing::hex64;
using testing::sample_block;
using testing::sample_tx;
using types::NetworkId;

// The members that may be left out on input are set to something other than their defaults here,
// so losing one while writing or reading changes the result.
Hello sample_hello() {
  return Hello{6, NetworkId::Devnet, hex64('a'), 12, hex64('b'), "quintarosd/2.0.1", 17893, true, 3, true};
}
// The counterpart to sample_hello: port 0, pruned false and first_height 0 equal the defaults,
// which shows that default values are still written out.
HelloOk sample_hello_ok() { return HelloOk{6, NetworkId::Testnet, hex64('a'), 12, hex64('b'), 0, false, 0, true}; }

// `json` serves twice: as the exact text the writer must produce and as the input that must read
// back to `msg`.
struct Row {
  PeerMsg msg;
  std::string json;
  std::string debug;
};

std::vector<Row> every_kind() {
  // Nested blocks and transactions are taken from their own writers, so these rows check the
  // message around them and not the layout of a block.
  const std::string block_json = types::to_json_string(sample_block());
  const std::string tx_json = types::to_json_string(sample_tx());
  const std::string a = hex64('a'), b = hex64('b');
  return {
      {{sample_hello()},
       R"({"type":"hello","wire":6,"network":"devnet","genesis":")" + a + R"(","height":12,"tip":")" + b +
           R"(","agent":"quintarosd/2.0.1","listen_port":17893,"pruned":true,"first_height":3,"compact":true})",
       R"(Hello { wire: 6, network: Devnet, genesis: ")" + a + R"(", height: 12, tip: ")" + b +
           R"(", agent: "quintarosd/2.0.1", listen_port: 17893, pruned: true, first_height: 3, compact: true })"},
      {{sample_hello_ok()},
       R"({"type":"hello_ok","wire":6,"network":"testnet","genesis":")" + a + R"(","height":12,"tip":")" + b +
           R"(","listen_port":0,"pruned":false,"first_height":0,"compact":true})",
       R"(HelloOk { wire: 6, network: Testnet, genesis: ")" + a + R"(", height: 12, tip: ")" + b +
           R"(", listen_port: 0, pruned: false, first_height: 0, compact: true })"},
      {{GetPeers{}}, R"({"type":"get_peers"})", "GetPeers"},
      {{Peers{{"1.2.3.4:17891", "[2a00::1]:80"}}}, R"({"type":"peers","addrs":["1.2.3.4:17891","[2a00::1]:80"]})",
       R"(Peers { addrs: ["1.2.3.4:17891", "[2a00::1]:80"] })"},
      {{Peers{}}, R"({"type":"peers","addrs":[]})", "Peers { addrs: [] }"},
      {{Ping{18446744073709551615u}}, R"({"type":"ping","nonce":18446744073709551615})",
       "Ping { nonce: 18446744073709551615 }"},
      {{Pong{0}}, R"({"type":"pong","nonce":0})", "Pong { nonce: 0 }"},
      {{GetBlocks{5, 128}}, R"({"type":"get_blocks","from_height":5,"limit":128})",
       "GetBlocks { from_height: 5, limit: 128 }"},
      {{Blocks{{sample_block(), sample_block()}}}, R"({"type":"blocks","blocks":[)" + block_json + "," + block_json + "]}",
       "Blocks { blocks: [" + sample_block().debug_string() + ", " + sample_block().debug_string() + "] }"},
      {{Blocks{}}, R"({"type":"blocks","blocks":[]})", "Blocks { blocks: [] }"},
      {{InvBlock{a, 9}}, R"({"type":"inv_block","hash":")" + a + R"(","height":9})",
       R"(InvBlock { hash: ")" + a + R"(", height: 9 })"},
      {{GetBlock{b}}, R"({"type":"get_block","hash":")" + b + R"("})", R"(GetBlock { hash: ")" + b + R"(" })"},
      {{BlockMsg{sample_block()}}, R"({"type":"block","block":)" + block_json + "}",
       "Block { block: " + sample_block().debug_string() + " }"},
      {{TxMsg{sample_tx()}}, R"({"type":"tx","tx":)" + tx_json + "}", "Tx { tx: " + sample_tx().debug_string() + " }"},
      {{GetStatus{}}, R"({"type":"get_status"})", "GetStatus"},
      {{Status{7, b, 4294967295u, 3, 0}}, R"({"type":"status","height":7,"tip":")" + b +
                                               R"(","bits":4294967295,"peers":3,"mempool":0})",
       R"(Status { height: 7, tip: ")" + b + R"(", bits: 4294967295, peers: 3, mempool: 0 })"},
      // Escapes: quote, backslash, the named controls, other controls as \u00xx, UTF-8 as is.
      {{ErrorMsg{"q\"b\\s\b\f\n\r\t\x01\x1f\x7f é/"}},
       R"({"type":"error","message":"q\"b\\s\b\f\n\r\t\u0001\u001f)" "\x7f" R"( é/"})",
       R"(Error { message: "q\"b\\s\u{8}\u{c}\n\r\t\u{1}\u{1f}\u{7f} é/" })"},
  };
}

TEST(PeerMessages, EveryKindWritesReadsAndPrintsExactly) {
  for (const auto& row : every_kind()) {
    // Rows with blocks are long, so the trace shows just the first 80 characters, enough to see
    // the type.
    SCOPED_TRACE(row.json.substr(0, 80));
    EXPECT_EQ(types::to_json_string(row.msg), row.json);
    EXPECT_EQ(row.msg.debug_string(), row.debug);
    auto back = read_peer_msg(row.json);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, row.msg);
  }
}

TEST(PeerMessages, BorrowedBlocksWriteTheOwnedText) {
  std::vector<consensus::Block> page = testing::blocks_from(4, 3);
  // The sizes cover an empty list, one block without a comma, and several with commas between
  // them.
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    // A fresh string for each size, because the sink writes into it and text from the round before
    // would spoil the comparison.
    std::string borrowed;
    types::StringSink sink(borrowed);
    ASSERT_TRUE(write_json(sink, BorrowedBlocks{std::span(page).first(n)}));
    // The owned message copies the first n blocks, while the borrowed one refers to them in place.
    // The two texts must match byte for byte, so a receiver cannot tell which was sent.
    EXPECT_EQ(borrowed, types::to_json_string(PeerMsg{Blocks{{page.begin(), page.begin() + static_cast<long>(n)}}}));
  }
}

// A type member anywhere, array forms, defaults, skipped members.
TEST(PeerMessages, ReadsEveryAcceptedForm) {
  const std::string a = hex64('a'), b = hex64('b');
  // What a hello means when its last four members are absent: port 0, not pruned, first_height 0,
  // not compact.
  const Hello defaults{6, NetworkId::Devnet, a, 0, b, "x", 0, false, 0, false};
  struct Case {
    std::string text;
    PeerMsg expect;
  };
  // In the array form the tag comes first and the fields follow in writing order, and optional
  // ones may be missing from the end: "x",5,true sets the port and pruned and leaves first_height
  // and compact at their defaults. In the object form unknown members are skipped at whatever
  // depth, so `agent` is ignored in a hello_ok, and `type_` is not taken for the tag.
  const std::vector<Case> cases = {
      {R"({"nonce":7,"type":"ping"})", {Ping{7}}},
      {R"({"from_height":1,"type":"get_blocks","limit":2})", {GetBlocks{1, 2}}},
      {R"({"type":"hello","wire":6,"network":"devnet","genesis":")" + a + R"(","height":0,"tip":")" + b +
           R"(","agent":"x"})",
       {defaults}},
      {R"({"type":"hello_ok","wire":6,"network":"devnet","genesis":")" + a + R"(","height":0,"tip":")" + b +
           R"(","agent":"skipped","extra":{"deep":[1,[2]]}})",
       {HelloOk{6, NetworkId::Devnet, a, 0, b, 0, false, 0, false}}},
      {R"({"type":"get_peers","addrs":["x:1"],"n":null})", {GetPeers{}}},
      {R"({"type":"get_status","type_":1})", {GetStatus{}}},
      {R"({"type":"blocks","blocks":[]})", {Blocks{}}},
      {R"(["ping",7])", {Ping{7}}},
      {R"(["get_status"])", {GetStatus{}}},
      {R"(["hello",6,"devnet",")" + a + R"(",0,")" + b + R"(","x"])", {defaults}},
      {R"(["hello",6,"devnet",")" + a + R"(",0,")" + b + R"(","x",5,true])",
       {Hello{6, NetworkId::Devnet, a, 0, b, "x", 5, true, 0, false}}},
      {" \t{\"type\":\"pong\",\"nonce\":1}\n ", {Pong{1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_peer_msg(c.text);
    ASSERT_TRUE(m.has_value()) << m.error().to_string();
    EXPECT_EQ(*m, c.expect);
  }
}

TEST(PeerMessages, RefusesWhatIsNotOneMessage) {
  const std::string a = hex64('a'), b = hex64('b');
  // Left without its closing brace so that a row can add one more member. The row for the missing
  // agent cuts at the last comma, which removes exactly that member.
  const std::string hello_head = R"({"type":"hello","wire":6,"network":"devnet","genesis":")" + a +
                                 R"(","height":0,"tip":")" + b + R"(","agent":"x")";
  struct Case {
    std::string text;
    std::string error;  // the reader's message, without its position
  };
  // A bad value is reported before absent members: wire 4294967296, one past the 32-bit range,
  // fails on its range although the rest of the hello is missing too. A nonce of
  // 18446744073709551616 no longer fits in 64 bits and is read as floating point, so it fails on
  // its type. 1.0 and 1e2 are refused although their values are whole. Tags are matched exactly,
  // so "Hello" and "hello " are both unknown.
  const std::vector<Case> cases = {
      {R"({"nonce":7})", "missing field `type`"},
      {R"({"Type":"ping","nonce":7})", "missing field `type`"},
      {R"({"type":"ping","type":"ping","nonce":7})", "duplicate field `type`"},
      {R"({"type":"ping","nonce":1,"nonce":2})", "duplicate field `nonce`"},
      {R"({"type":"Hello"})", "unknown variant `Hello`, expected one of `hello`, `hello_ok`, `get_peers`, `peers`, "
                              "`ping`, `pong`, `get_blocks`, `blocks`, `inv_block`, `get_block`, `block`, `tx`, "
                              "`get_status`, `status`, `error`"},
      {R"({"type":"hello "})", "unknown variant `hello `"},
      {R"({"type":7})", "invalid type: integer `7`"},
      {R"({"type":"ping"})", "missing field `nonce`"},
      {hello_head.substr(0, hello_head.rfind(',')) + "}", "missing field `agent`"},
      {hello_head + R"(,"pruned":null})", "invalid type: unit value, expected a boolean"},
      {hello_head + R"(,"listen_port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"type":"hello","wire":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"hello","wire":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type":"ping","nonce":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"ping","nonce":1e2})", "invalid type: floating point `100.0`, expected u64"},
      {R"({"type":"ping","nonce":18446744073709551616})", "invalid type: floating point"},
      {R"({"type":"ping","nonce":"7"})", "invalid type: string \"7\", expected u64"},
      {R"({"type":"peers","addrs":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"hello","wire":6,"network":"Devnet"})", "unknown variant `Devnet`"},
      {R"(["get_peers",1])", "invalid length"},
      {R"(["ping"])", "invalid length 0"},
      {R"(["ping",1,2])", "invalid length"},
      {R"([])", "missing field `type`"},
      {"7", "invalid type: integer `7`"},
      {R"("ping")", "invalid type: string \"ping\""},
      {"null", "invalid type: unit value, expected internally tagged enum PeerMsg"},
      {"", "EOF while parsing a value"},
      {R"({"type":"ping","nonce":7} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = read_peer_msg(c.text);
    // The debug text is built only when the assertion fails, which is when `m` does hold a
    // message.
    ASSERT_FALSE(m.has_value()) << m->debug_string();
    // A prefix is enough, so one row spells out the full list of variants and the others stop
    // after the unknown name.
    EXPECT_TRUE(m.error().message.starts_with(c.error)) << m.error().to_string();
  }
}

}  // namespace
}  // namespace quintaros::p2p
