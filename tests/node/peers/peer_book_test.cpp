// The peer book's rules on a node state, without sockets.
#include <gtest/gtest.h>

#include "node/peers/dial_back.h"
#include "node/peers/ibd.h"
#include "node/node_fixture.h"
#include "node/peers/outbound.h"
#include "support/files.h"

namespace quintaros::node::test_support {
namespace {

// A file is refused as a whole when it is not an array of strings: the number 5 beside a good
// address leaves an empty list. Within a well-formed array, entries are judged one by one, so
// "nocolon" is dropped and its neighbours stay.
TEST(KnownPeerFile, KeepsAddressesOfAWellFormedArrayOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {R"({"a": 1})", {}},
      {R"(["1.2.3.4:1", 5])", {}},
      {R"(["1.2.3.4:1"] trailing)", {}},
      {"", {}},
      {"\xff[]", {}},
      {R"( ["1.2.3.4:17891", "node-a:17891", "nocolon", "[::1]:80"] )", {"1.2.3.4:17891", "node-a:17891", "[::1]:80"}},
  };
  for (const auto& c : cases) {
    NodeFixture f;
    testing::write_file(f.dir.path() / "peers.json", c.text);
    EXPECT_EQ(load_known_peers(storage::Env::posix(), f.dir.path()), c.expected) << c.text;
  }
  NodeFixture f;
  // The 200 entries are distinct, since i stays below 250 and also serves as the port. The reader
  // therefore has to stop at its own limit of 128.
  std::string many = "[";
  for (int i = 0; i < 200; ++i) many += (i ? ",\"10.0.0." : "\"10.0.0.") + std::to_string(i % 250) + ":" + std::to_string(i) + "\"";
  testing::write_file(f.dir.path() / "peers.json", many + "]");
  EXPECT_EQ(load_known_peers(storage::Env::posix(), f.dir.path()).size(), 128u);
}

TEST(KnownPeerFile, WritesAtMost128SortedAddressesWithoutATrailingNewline) {
  NodeFixture f;
  // Given out of order on purpose: the file must list a:1 first.
  f.inner().configured_peers = {"b:1", "a:1"};
  f.inner().persist_peers(f.dir.path());
  EXPECT_EQ(testing::read_file(f.dir.path() / "peers.json"), "[\n  \"a:1\",\n  \"b:1\"\n]");
  // With the two configured addresses this makes 302 candidates, which the writer has to sort and
  // cut.
  for (int i = 0; i < 300; ++i) f.inner().confirmed_peers.insert("h" + std::to_string(i) + ":1");
  f.inner().persist_peers(f.dir.path());
  const auto back = load_known_peers(storage::Env::posix(), f.dir.path());
  EXPECT_EQ(back.size(), 128u);
  EXPECT_TRUE(std::is_sorted(back.begin(), back.end()));
}

// An address is written as UTF-8 whatever its bytes, so the file always reads back.
TEST(KnownPeerFile, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  struct Case {
    std::string addr;
    std::string written;  // the address as it appears between the quotes
  };
  // Valid UTF-8 passes unchanged, and a quote or backslash gets a JSON escape. In the third case
  // e2 opens a three-byte sequence but "(" cannot continue it, so only e2 is replaced and "(" is
  // kept. In the last, the three bytes of a cut four-byte sequence become one replacement
  // character, not three.
  const std::vector<Case> cases = {
      {"h\u00f6st:1", "h\u00f6st:1"},
      {"h\xffst:1", "h\uFFFDst:1"},
      {"h\xe2\x28:1", "h\uFFFD(:1"},
      {"q\"\\:1", "q\\\"\\\\:1"},
      {"cut:1\xf0\x9f\x98", "cut:1\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    NodeFixture f;
    f.inner().configured_peers = {c.addr};
    f.inner().persist_peers(f.dir.path());
    EXPECT_EQ(testing::read_file(f.dir.path() / "peers.json"), "[\n  \"" + c.written + "\"\n]");
    EXPECT_EQ(load_known_peers(storage::Env::posix(), f.dir.path()).size(), 1u);
  }
  // With no peers at all the array is written without inner line breaks.
  NodeFixture f;
  f.inner().persist_peers(f.dir.path());
  EXPECT_EQ(testing::read_file(f.dir.path() / "peers.json"), "[]");
}

TEST(PeerBook, RefusedAndForgottenPeers) {
  NodeFixture f;
  NodeInner& in = f.inner();
  // An address in removed_peers outranks a confirmation: mark_confirmed leaves both the confirmed
  // and the learned set untouched.
  in.removed_peers.insert("203.0.113.9:1");
  in.mark_confirmed("203.0.113.9:1");
  EXPECT_TRUE(in.confirmed_peers.empty());
  EXPECT_TRUE(in.learned_peers.empty());

  // The address is configured twice so that forget_incompatible has to erase each copy, not only
  // the first.
  in.configured_peers = {"198.51.100.7:1", "x:1", "198.51.100.7:1"};
  in.mark_confirmed("198.51.100.7:1");
  in.forget_incompatible("198.51.100.7:1");
  EXPECT_EQ(in.configured_peers, std::vector<std::string>{"x:1"});
  EXPECT_FALSE(in.learned_peers.contains("198.51.100.7:1"));
  EXPECT_FALSE(in.confirmed_peers.contains("198.51.100.7:1"));
  // Not dialled again in this run.
  EXPECT_TRUE(in.removed_peers.contains("198.51.100.7:1"));
  EXPECT_EQ(in.dialable_peers(), std::vector<std::string>{"x:1"});
}

TEST(PeerBook, ReachableTableAndPublishableList) {
  NodeFixture f;
  NodeInner& in = f.inner();
  const uint64_t now = in.now();
  in.note_reachable("10.0.0.1:17891", now);  // private: never published
  EXPECT_TRUE(in.reachable.empty());
  // Dividing by 250 and taking the remainder keeps the 1024 addresses distinct: i = 1023 gives
  // 8.8.4.23. The table is then full, so a new address is turned away while one already present
  // can still be refreshed.
  for (int i = 0; i < 1024; ++i) in.note_reachable("8.8." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1", now);
  in.note_reachable("9.9.9.9:1", now);
  EXPECT_FALSE(in.reachable.contains("9.9.9.9:1"));
  in.note_reachable("8.8.0.0:1", now + 5);  // present: refreshed even when full
  EXPECT_EQ(in.reachable["8.8.0.0:1"], now + 5);

  in.reachable.clear();
  // The limit is one day, exclusive: an age of exactly 86,400 seconds is stale, one second less is
  // still fresh.
  in.note_reachable("8.8.8.8:1", now - 86'400);
  in.note_reachable("8.8.4.4:1", now - 86'399);
  EXPECT_EQ(in.fresh_reachable(now), std::vector<std::string>{"8.8.4.4:1"});
  EXPECT_EQ(in.publishable_peers(), std::vector<std::string>{"8.8.4.4:1"});
  // These 40 join the one fresh entry, so 41 qualify and the published list is cut to 32.
  for (int i = 0; i < 40; ++i) in.note_reachable("1.1.1." + std::to_string(i) + ":1", now);
  EXPECT_EQ(in.publishable_peers().size(), 32u);
  in.network = types::NetworkId::Mainnet;
  EXPECT_EQ(in.publishable_peers().front(), "seed1.quintaros.net:17891");
}

TEST(PeerBook, AgentsOfRecentAndLivePeersAreCounted) {
  NodeFixture f;
  NodeInner& in = f.inner();
  const uint64_t now = in.now();
  in.peer_agents = {{"a:1", "x/1"}, {"b:1", "x/1"}, {"c:1", "y/2"}, {"d:1", "z/3"}};
  // Peer a is inside the 1,800-second window and b is exactly at its end, so b is not counted.
  // Peer c was last seen long ago but counts through its live session, which maps to c:1. Peer d
  // has neither a time nor a session.
  in.peer_agent_seen = {{"a:1", now - 1'799}, {"b:1", now - 1'800}, {"c:1", now - 5'000}};
  in.session_dial_addrs = {{"in:c", "c:1"}};
  EXPECT_EQ(in.recent_peer_versions(now), (std::map<std::string, uint64_t>{{"x/1", 1}, {"y/2", 1}}));
  // Counting also prunes: the expired entry of b is erased from the table by the call above.
  EXPECT_FALSE(in.peer_agent_seen.contains("b:1"));
}

TEST(DialBack, ClaimsOneProbePerAddressAndWindow) {
  NodeFixture f;
  NodeInner& in = f.inner();
  const uint64_t now = in.now();
  EXPECT_FALSE(in.claim_probe("127.0.0.1:17891", now));
  // A recent proof of reachability makes a probe needless. At 43,199 seconds it still holds; at
  // 43,200, twelve hours, the address may be probed again.
  in.reachable["8.8.8.8:1"] = now - 43'199;
  EXPECT_FALSE(in.claim_probe("8.8.8.8:1", now));
  in.reachable["8.8.8.8:1"] = now - 43'200;
  EXPECT_TRUE(in.claim_probe("8.8.8.8:1", now));
  // The claim granted at now blocks further ones for 21,600 seconds, six hours; the second that
  // completes the window is free again.
  EXPECT_FALSE(in.claim_probe("8.8.8.8:1", now + 21'599));
  EXPECT_TRUE(in.claim_probe("8.8.8.8:1", now + 21'600));

  in.probe_times.clear();
  // A table of 4096 unexpired claims refuses a new address rather than dropping a live entry.
  for (int i = 0; i < 4096; ++i) in.probe_times["p" + std::to_string(i)] = now;
  EXPECT_FALSE(in.claim_probe("9.9.9.9:1", now));
  EXPECT_EQ(in.probe_times.size(), 4096u);
  // One claim now reaches the end of its window, so the next call can drop it and use the room.
  in.probe_times["p0"] = now - 21'600;
  EXPECT_TRUE(in.claim_probe("9.9.9.9:1", now));
  EXPECT_FALSE(in.probe_times.contains("p0"));
}

TEST(Eviction, PicksACaughtUpInboundPeer) {
  using C = EvictionCandidate;
  struct Case {
    std::vector<C> candidates;
    std::optional<std::string> victim;
  };
  // The last argument of the call is 110. A candidate without a height goes first; otherwise 105
  // is close enough to be chosen, while 100 and 101 are not, which leaves no victim. The outbound
  // peer and the newcomer in:new are passed over even at 110. Of two equal candidates, in:a is
  // taken.
  const std::vector<Case> cases = {
      {{{100, "in:a", false}, {105, "in:b", false}, {std::nullopt, "in:c", false}}, "in:c"},
      {{{100, "in:a", false}, {105, "in:b", false}}, "in:b"},
      {{{100, "in:a", false}, {101, "in:b", false}}, std::nullopt},
      {{{110, "out:a", true}, {110, "in:new", false}}, std::nullopt},
      {{{110, "in:a", false}, {110, "in:b", false}}, "in:a"},
  };
  for (const auto& c : cases) {
    auto v = pick_eviction_victim(c.candidates, "in:new", 110);
    EXPECT_EQ(v ? std::optional<std::string>(v->key) : std::nullopt, c.victim);
  }
}

// Pages are 128 blocks apart. Four requests move ibd_next on by 512; the fifth finds the window
// full and asks again from the chain's next height, leaving ibd_next where it was.
TEST(Download, RequestsKeepFourPagesInFlight) {
  NodeFixture f(3);
  NodeInner& in = f.inner();
  const uint64_t next = in.chain.next_height();
  std::vector<uint64_t> starts;
  for (int i = 0; i < 5; ++i) starts.push_back(next_ibd_request(in));
  EXPECT_EQ(starts, (std::vector<uint64_t>{next, next + 128, next + 256, next + 384, next}));
  EXPECT_EQ(in.ibd_next, next + 512);
}

TEST(Outbound, TargetsAreSeedsConfiguredThenSixMore) {
  NodeFixture f;
  NodeInner& in = f.inner();
  EXPECT_TRUE(outbound_targets(in).empty());
  // c:1 is configured twice and also confirmed, yet fills one place: with six of the learned peers
  // that makes 7. Switching to mainnet adds three seeds, hence 10.
  in.configured_peers = {"c:1", "c:1"};
  for (int i = 0; i < 10; ++i) in.learned_peers.insert("l" + std::to_string(i) + ":1");
  in.confirmed_peers = {"c:1"};
  const auto t = outbound_targets(in);
  EXPECT_EQ(t.size(), 7u);
  EXPECT_EQ(t.front(), "c:1");
  in.network = types::NetworkId::Mainnet;
  EXPECT_EQ(outbound_targets(in).size(), 10u);
}

}  // namespace
}  // namespace quintaros::node::test_support
