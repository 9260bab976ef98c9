/*
 * Checks how a transaction is relayed: stemmed to one session under an embargo, fluffed to
 * several, or left to a fallback dial. The planner takes its sessions, clock and random source as
 * arguments, so the first test scripts each draw and compares whole plans. The later tests cover
 * embargoes coming due, first on a bare map and then against a node's pool, and the planner run on
 * a node's state under its lock.
 */
#include "node/peers/relay_decision.h"

#include <gtest/gtest.h>

#include <deque>

#include "node/node_fixture.h"

namespace quintaros::node {
namespace {

// Hands out the scripted values in order and counts the draws.
struct Script {
  std::deque<uint64_t> values;
  size_t drawn = 0;
  // The returned callable points back at this Script, which must outlive it; copies of the
  // callable share one queue and one count.
  RandomDraw draw() {
    return [this] {
      ++drawn;
      if (values.empty()) {
        ADD_FAILURE() << "more draws than scripted";
        // ADD_FAILURE does not stop the test, so a value is still needed; its explicit type
        // matches the other return, as lambda deduction requires.
        return uint64_t{0};
      }
      const uint64_t v = values.front();
      values.pop_front();
      return v;
    };
  }
};

// f = (u >> 11) * 2^-53: the largest u below 0.9 and the smallest at or above it.
constexpr uint64_t kJustBelow = 8106479329266892ull << 11;
// 0.9 * 2^53 is 8106479329266892.8, so these neighbouring integers straddle the share; the shift
// by 11 undoes the planner's u >> 11.
constexpr uint64_t kJustAbove = 8106479329266893ull << 11;
constexpr uint64_t kNow = 1'000;

TEST(RelayDecision, StemOrFluffByDrawSessionsAndSource) {
  const std::vector<SessionView> mixed = {{"in:a", false}, {"out:b", true}, {"out:c", true}};
  const std::vector<SessionView> one_out = {{"in:a", false}, {"in:d", false}, {"out:b", true}};
  const std::vector<SessionView> alone = {{"in:a", false}};
  struct Case {
    const char* what;
    const std::vector<SessionView>* sessions;
    std::optional<std::string> source;
    bool force;
    // In order: u against the share (absent when forced), r modulo the candidate count, then the
    // embargo spread. With {1, 5} forced on `mixed`, 1 % 2 picks the second outbound session,
    // index 2, and the embargo ends at 12 + 5 % 17 = 17 seconds from now.
    std::vector<uint64_t> draws;
    RelayPlan plan;
  };
  const std::vector<SessionView> none;
  const Case cases[] = {
      {"forced stem: r picks among outbound only", &mixed, std::nullopt, true, {1, 5}, StemTo{2, kNow + 17}},
      {"forced stem: r wraps", &mixed, std::nullopt, true, {2, 16}, StemTo{1, kNow + 28}},
      {"embargo spread restarts at 17", &mixed, std::nullopt, true, {0, 17}, StemTo{1, kNow + 12}},
      {"forced stem ignores a high share", &mixed, std::nullopt, true, {0, 0}, StemTo{1, kNow + 12}},
      {"peer tx just below the share stems", &mixed, "out:b", false, {kJustBelow, 7, 3}, StemTo{2, kNow + 15}},
      {"peer tx at the share fluffs to all but the source", &mixed, "out:b", false, {kJustAbove}, FluffTo{{0, 2}}},
      {"only outbound is the source: inbound instead", &one_out, "out:b", false, {0, 1, 0}, StemTo{1, kNow + 12}},
      {"the source alone: fluffed to nobody", &alone, "in:a", false, {0}, FluffTo{{}}},
      {"no session: fallback, u still drawn", &none, "in:a", false, {kJustAbove}, FallbackDial{}},
      {"no session, forced: fallback without a draw", &none, std::nullopt, true, {}, FallbackDial{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Script script{{c.draws.begin(), c.draws.end()}};
    EXPECT_EQ(plan_tx_relay(*c.sessions, c.source, c.force, kNow, script.draw()), c.plan);
    // Catches a planner that draws too little; drawing too much already fails inside the script.
    EXPECT_EQ(script.drawn, c.draws.size());
  }
}

TEST(RelayDecision, EmbargoesComeDueInOnePass) {
  std::map<std::string, uint64_t> embargo = {{"aa", 10}, {"bb", 11}, {"cc", 12}};
  EXPECT_EQ(take_due_embargoes(embargo, 9), std::vector<std::string>{});
  // An entry due exactly now is taken, and taking it erases it from the map.
  EXPECT_EQ(take_due_embargoes(embargo, 11), (std::vector<std::string>{"aa", "bb"}));
  EXPECT_EQ(embargo, (std::map<std::string, uint64_t>{{"cc", 12}}));
}

TEST(RelayDecision, FluffPassDropsWhatLeftThePool) {
  test_support::NodeFixture f;
  ledger::tx::Transaction pooled;
  pooled.outputs.emplace_back().commit.bytes[0] = 1;
  NodeLock lock(*f.node);
  NodeInner& in = f.inner();
  ASSERT_EQ(in.mempool.insert_checked(pooled, in.now()), consensus::InsertOutcome::Added);
  const std::string id = pooled.txid().to_string();
  // Two entries are due, but only the first is in the pool; the third is due 5 seconds later and
  // must survive.
  in.stem_embargo = {{id, in.now()}, {std::string(64, 'f'), in.now()}, {std::string(64, '0'), in.now() + 5}};
  const auto due = take_due_fluffs(in, in.now());
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], pooled);
  EXPECT_EQ(in.stem_embargo.size(), 1u);
  EXPECT_TRUE(in.stem_embargo.contains(std::string(64, '0')));
}

TEST(RelayDecision, NoSessionRecordsNoEmbargo) {
  test_support::NodeFixture f;
  ledger::tx::Transaction tx;
  NodeLock lock(*f.node);
  Script script{{0, 0, 0}};
  EXPECT_EQ(propagate_from_inner(f.inner(), tx, std::nullopt, true, script.draw()), RelayPlan{FallbackDial{}});
  EXPECT_TRUE(f.inner().stem_embargo.empty());
}

}  // namespace
}  // namespace quintaros::node
