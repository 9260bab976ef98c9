// The dialling side's dialogues against a scripted peer on 127.0.0.1.
#include "p2p/dialogue.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "net/loopback.h"
#include "peer_fixture.h"
#include "types/json_writer.h"

namespace quintaros::p2p {
namespace {

using namespace std::chrono_literals;
using net::NetError;
using p2p::testing::blocks_from;
using net::testing::ScriptedServer;

// The dialling side's own chain state, shared by both ends of the handshake tests. good_hello_ok
// copies its genesis and network, and the first test spells out height 41 and listen_port 17893 as
// text, so a changed value here has to be changed there too.
LocalChain local_chain() {
  LocalChain c;
  c.network = types::NetworkId::Devnet;
  c.genesis.bytes.fill(0xab);
  c.height = 41;
  c.tip.bytes.fill(0x01);
  c.listen_port = 17893;
  return c;
}

// The wire form of one message: its JSON and the newline that ends it. Without the newline a
// peer's LineReader would wait for more and then report a cut line when the stream closes.
std::string line(const PeerMsg& m) { return types::to_json_string(m) + "\n"; }

// A reply that the handshake accepts for local_chain(): same wire version, network and genesis.
// Its height 90 and tip differ from ours (41 and a hash), so a test can tell the peer's values
// from our own. The rows that must fail start from this reply and spoil it.
HelloOk good_hello_ok() {
  return HelloOk{6, types::NetworkId::Devnet, local_chain().genesis.to_string(), 90, "peer-tip", 17891, true, 5, true};
}

// Connects with read and write time-outs, so a script that goes wrong fails the test
// instead of hanging it.
PeerStream dial(const ScriptedServer& server) {
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns a stream.
  auto fd = net::tcp_connect(net::testing::loopback(server.port()), 2s);
  EXPECT_TRUE(fd.has_value());
  EXPECT_TRUE(net::set_read_timeout(fd->get(), 5s));
  EXPECT_TRUE(net::set_write_timeout(fd->get(), 5s));
  // Ownership of the descriptor passes to the stream here; the time-outs were set before and stay
  // with the socket.
  return PeerStream(std::move(*fd));
}

// A peer that reads one line, keeps it, and answers with `reply` in one write, then closes.
ScriptedServer hello_peer(std::string reply, std::string* seen = nullptr) {
  // The reply is captured by value because the script outlives this call. `seen` is a bare
  // pointer: the string must live as long as the script, and a test reads it after join().
  return ScriptedServer([reply, seen](net::OwnedFd& fd) {
    net::LineReader r(fd.get());
    auto l = r.read_line(MAX_MSG_BYTES);
    // The kept line includes its newline, which is why the expected hello text ends in "\n".
    if (seen != nullptr && l) *seen = *l;
    // An empty reply means hanging up without a word. The result of the write is dropped, since a
    // failure shows up on the dialling side as a missing reply.
    if (!reply.empty()) (void)net::write_all(fd.get(), reply);
  });
}

TEST(Handshake, SendsOurHelloPlainAndReturnsWhatHelloOkSays) {
  std::string seen;
  ScriptedServer peer = hello_peer(line(PeerMsg{good_hello_ok()}), &seen);
  PeerStream s = dial(peer);
  auto info = handshake(s, local_chain());
  ASSERT_TRUE(info.has_value()) << info.error().message;
  // These values come from the reply and not from local_chain(): height 90, not 41.
  EXPECT_EQ(*info, (HandshakeInfo{"peer-tip", 90, 5, true, true}));
  // The script fills `seen`, so it has to finish before the comparison below reads it.
  peer.join();
  // The text is compared whole, so member order and the written-out false and 0 values count as
  // well. The hello offers compact but is itself plain JSON: the peer states its own `compact`
  // only in the hello_ok that follows.
  EXPECT_EQ(seen, R"({"type":"hello","wire":6,"network":"devnet","genesis":")" + local_chain().genesis.to_string() +
                      R"(","height":41,"tip":")" + local_chain().tip.to_string() +
                      R"(","agent":"quintarosd/2.0.1","listen_port":17893,"pruned":false,"first_height":0,"compact":true})"
                      "\n");
}

// Rows that break two checks at once pin the order of the checks. Wire 5 on Testnet must be
// reported as a wire mismatch, and Mainnet with genesis "x" as a network mismatch.
TEST(Handshake, JudgesTheReplyInOrder) {
  // Starts from the accepted reply and applies one change, so the error in a row can come only
  // from that change.
  auto with = [](auto change) {
    HelloOk ok = good_hello_ok();
    change(ok);
    return line(PeerMsg{ok});
  };
  const std::string upper_genesis = [] {
    std::string g = local_chain().genesis.to_string();
    // std::toupper is undefined for a negative char, hence the cast to unsigned char first.
    for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return g;
  }();
  struct Case {
    std::string name, reply;
    NetError error;
  };
  // The newline in the peer's error text must come back as EF BF BD, the UTF-8 form of U+FFFD, so
  // the text stays on one line. A ping ahead of a good hello_ok fails the handshake: unlike
  // request_blocks, it does not skip other kinds. The upper-case genesis is refused although it
  // differs in letter case alone.
  const std::vector<Case> cases = {
      {"an error message is the failure", line(PeerMsg{ErrorMsg{"too many peers"}}), NetError::other("too many peers")},
      {"the peer's text is cleaned", line(PeerMsg{ErrorMsg{"bad\nINFO forged"}}),
       NetError::other("bad\xef\xbf\xbdINFO forged")},
      {"only the first reply counts", line(PeerMsg{Ping{1}}) + line(PeerMsg{good_hello_ok()}),
       NetError::invalid_data("expected hello_ok")},
      {"wire before network", with([](HelloOk& h) { h.wire = 5, h.network = types::NetworkId::Testnet; }),
       NetError::invalid_data("wire version mismatch \u2014 peer speaks v5, we speak v6. One of us needs the current "
                              "release from https://quintaroscoin.org/download")},
      {"network before genesis", with([](HelloOk& h) { h.network = types::NetworkId::Mainnet, h.genesis = "x"; }),
       NetError::invalid_data("network mismatch")},
      {"genesis compared byte for byte", with([&](HelloOk& h) { h.genesis = upper_genesis; }),
       NetError::invalid_data("genesis mismatch")},
      {"no reply at all", "", NetError::eof("peer closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer peer = hello_peer(c.reply);
    PeerStream s = dial(peer);
    auto info = handshake(s, local_chain());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), c.error) << info.error().message;
  }
  // A long error text is kept to 256 bytes.
  ScriptedServer peer = hello_peer(line(PeerMsg{ErrorMsg{std::string(5000, 'e')}}));
  PeerStream s = dial(peer);
  // 5000 bytes come in and 256 remain. The text is ASCII, so the cut cannot fall inside a
  // character.
  EXPECT_EQ(handshake(s, local_chain()).error().message, std::string(256, 'e'));
}

// An introducer answers with hello_ok and its peers in one write and hangs up: the peers
// line must still reach the next read on the same stream.
TEST(Handshake, ReadAheadSurvivesForTheNextRead) {
  const PeerMsg peers{Peers{{"1.2.3.4:17891", "[2a00::1]:17891"}}};
  ScriptedServer peer = hello_peer(line(PeerMsg{good_hello_ok()}) + line(peers));
  PeerStream s = dial(peer);
  ASSERT_TRUE(handshake(s, local_chain()));
  // The handshake may already have pulled this line into s.reader's buffer. A new LineReader on
  // the same socket would lose it.
  EXPECT_EQ(read_msg(s.reader), peers);
  EXPECT_EQ(read_msg(s.reader).error(), NetError::eof("peer closed"));
}

// A peer that answers each get_blocks with `answer(request)`, records the requests, and
// closes after `rounds` requests.
struct PagePeer {
  // Declared before `server` because members are built in order and destroyed in reverse: the
  // script must not run before this vector exists, nor after it is gone. The script also captures
  // `this`, so a PagePeer has to stay where it was built.
  std::vector<GetBlocks> requests;
  ScriptedServer server;
  PagePeer(size_t rounds, std::function<std::string(const GetBlocks&)> answer)
      : server([this, rounds, answer](net::OwnedFd& fd) {
          // One reader serves all rounds, so requests that arrive together are not lost between
          // them.
          net::LineReader r(fd.get());
          for (size_t i = 0; i < rounds; ++i) {
            auto m = read_msg(r);
            // A failed read or another kind of message ends the script, and the dialling side then
            // sees the peer hang up.
            if (!m || !m->is<GetBlocks>()) return;
            // Recorded before the answer goes out, so a request counts even when its reply cannot
            // be written.
            requests.push_back(*m->get_if<GetBlocks>());
            if (!net::write_all(fd.get(), answer(requests.back()))) return;
          }
        }) {}
};

// A page of n blocks with heights from, from + 1 and so on; n of 0 gives a valid page with no
// blocks.
std::string page(uint64_t from, size_t n) { return line(PeerMsg{Blocks{blocks_from(from, n)}}); }

TEST(RequestBlocks, AsksAgainForWhatIsMissing) {
  // The peer hands out at most 10 blocks a time, so 25 blocks from height 100 arrive as 10, 10 and
  // 5.
  PagePeer peer(3, [](const GetBlocks& g) { return page(g.from_height, std::min<uint64_t>(g.limit, 10)); });
  PeerStream s = dial(peer.server);
  auto got = request_blocks(s, 100, 25);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  peer.server.join();
  ASSERT_EQ(got->size(), 25u);
  for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].header.height, 100 + i);
  // Both numbers move on by what arrived: after 10 blocks the next request starts at 110 and asks
  // for the 15 still missing, not for 25 again.
  EXPECT_EQ(peer.requests, (std::vector<GetBlocks>{{100, 25}, {110, 15}, {120, 5}}));
}

TEST(RequestBlocks, PagesAndFailures) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::string junk = "{not json}\n";
  std::string sixty_four, sixty_three;
  // Even turns add junk and odd turns a ping, so unreadable lines and valid messages of the wrong
  // kind both count towards the limit.
  for (int i = 0; i < 64; ++i) (i % 2 ? sixty_four += line(PeerMsg{Ping{1}}) : sixty_four += junk);
  // Drops the first line, leaving 63. A page may thus be the 64th message, while after 64 others
  // it comes too late.
  sixty_three = sixty_four.substr(sixty_four.find('\n') + 1);
  struct Case {
    std::string name;
    uint64_t from, count;
    std::string reply;
    size_t expect_blocks;  // when `error` is empty
    std::optional<NetError> error;
  };
  // A malformed line is skipped, but an oversized or non-UTF-8 line ends the fetch even with a
  // good page right behind it. In the row at the top of the range, 5 blocks are asked for from
  // kMax - 1 and 2 are a full answer, because no height follows kMax.
  const std::vector<Case> cases = {
      {"an empty page ends the fetch", 7, 5, page(7, 0), 0, {}},
      {"count 0 still asks", 7, 0, page(7, 0), 0, {}},
      {"a page of the right heights", 7, 3, page(7, 3), 3, {}},
      {"other kinds and bad lines are skipped", 7, 2,
       line(PeerMsg{Ping{1}}) + junk + R"({"type":"tx"})" "\n" + R"({"type":"block","block":"hex:0"})" "\n" + page(7, 2),
       2, {}},
      {"63 messages then a page", 7, 1, sixty_three + page(7, 1), 1, {}},
      {"64 messages without a page", 7, 1, sixty_four + page(7, 1), 0, NetError::invalid_data("expected blocks")},
      {"the second block out of sequence", 7, 3, line(PeerMsg{Blocks{{blocks_from(7, 1)[0], blocks_from(9, 1)[0]}}}), 0,
       NetError::invalid_data("unexpected block height 9, expected 8")},
      {"more blocks than requested", 7, 2, page(7, 3), 0,
       NetError::invalid_data("peer returned more blocks than requested")},
      {"count 0 and a non-empty page", 7, 0, page(7, 1), 0,
       NetError::invalid_data("peer returned more blocks than requested")},
      {"heights past the largest", kMax - 1, 5, page(kMax - 1, 2), 2, {}},
      {"the peer's error", 7, 3, line(PeerMsg{ErrorMsg{"pruned below 9"}}), 0, NetError::other("pruned below 9")},
      {"an oversized line ends it at once", 7, 1, std::string(MAX_MSG_BYTES + 1, ' ') + "\n" + page(7, 1), 0,
       NetError::invalid_data("peer message exceeds 4194304 bytes \u2014 disconnecting")},
      {"a line that is not UTF-8 ends it", 7, 1, "\"\xff\"\n" + page(7, 1), 0,
       NetError::invalid_data("non-utf8 message")},
      {"the peer hangs up", 7, 1, "", 0, NetError::eof("peer closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer answers a single request and then closes, so a success with fewer blocks than asked
    // for also shows that no second request was needed.
    PagePeer peer(1, [&](const GetBlocks&) { return c.reply; });
    PeerStream s = dial(peer.server);
    auto got = request_blocks(s, c.from, c.count);
    if (!c.error) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->size(), c.expect_blocks);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error) << got.error().message;
    }
  }
}

TEST(RequestBlocks, HeightOverflowFails) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The heights are kMax - 1, kMax and kMax again. Five blocks are requested, so the count check
  // passes, and the third fails because the height expected after kMax does not fit in 64 bits.
  // The first two alone are a good page in the table above.
  std::vector<consensus::Block> blocks = blocks_from(kMax - 1, 2);
  blocks.push_back(blocks.back());  // a third block would stand above the largest height
  PagePeer peer(1, [&](const GetBlocks&) { return line(PeerMsg{Blocks{blocks}}); });
  PeerStream s = dial(peer.server);
  EXPECT_EQ(request_blocks(s, kMax - 1, 5).error(), NetError::invalid_data("block response height overflow"));
}

// A line sent right behind the last page waits for the session's next read.
TEST(RequestBlocks, KeepsTheLineAfterTheLastPage) {
  const PeerMsg inv{InvBlock{std::string(64, 'c'), 12}};
  PagePeer peer(1, [&](const GetBlocks& g) { return page(g.from_height, 2) + line(inv); });
  PeerStream s = dial(peer.server);
  auto got = request_blocks(s, 10, 2);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The inv arrives in the same write as the page, so request_blocks has to leave it in s.reader.
  EXPECT_EQ(read_msg(s.reader), inv);
}

TEST(Broadcast, BlockIsAnnouncedThenSent) {
  const consensus::Block block = p2p::testing::block_at(3);
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact);
    std::string received;
    ScriptedServer peer([&](net::OwnedFd& fd) { received = net::testing::read_exactly(fd.get(), 1 << 20); });
    PeerStream s = dial(peer);
    ASSERT_TRUE(broadcast_block_mode(s.fd(), block, compact));
    ASSERT_TRUE(broadcast_tx_mode(s.fd(), p2p::testing::sample_tx(), compact));
    // Closing our end gives the peer end of stream, which lets its read for up to 1 MiB finish.
    // Joining before that would leave the peer waiting for more.
    s.socket.reset();
    peer.join();
    // The announcement has to come first, then the whole block, then the transaction. The same
    // `compact` flag applies to each line, the announcement included.
    const std::string expect = *encode_line(PeerMsg{InvBlock{block.hash().to_string(), 3}}, compact) +
                               *encode_line(PeerMsg{BlockMsg{block}}, compact) +
                               *encode_line(PeerMsg{TxMsg{p2p::testing::sample_tx()}}, compact);
    EXPECT_EQ(received, expect);
  }
}

}  // namespace
}  // namespace quintaros::p2p
