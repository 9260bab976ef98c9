// The replay against a scripted node that serves the mined chain, spoiled one way per
// case: each lie must be refused with its text, and a good chain yields the till's
// payment and nothing else.
#include "quintaros-till/replay.h"

#include <gtest/gtest.h>

#include <functional>

#include "chain_fixture.h"
#include "consensus/genesis.h"
#include "types/clock.h"
#include "types/json_value.h"

namespace quintaros::till_app {
namespace {

using testing::mined_chain;

// A node as the replay sees it: a status per call and pages of `blocks`.
struct Script {
  // A copy of its own for each Script, so a case can spoil blocks without touching the next one.
  // The chain has 14 blocks, heights 0 to 13.
  std::vector<consensus::Block> blocks = mined_chain();
  // Runs on the finished status just before it is returned. Calls count from 1: in a full replay
  // the first comes before the pages and the second after them.
  std::function<void(nlohmann::json& status, int call)> status_edit = [](nlohmann::json&, int) {};
  std::function<void(nlohmann::json& page, uint64_t from)> page_edit = [](nlohmann::json&, uint64_t) {};
  // The most blocks put into one reply, whatever limit was asked; a small value makes the node
  // give short pages.
  uint64_t page_cap = kPageLimit;
  std::vector<std::pair<uint64_t, uint64_t>> asked;  // get_blocks (from, limit)
  int status_calls = 0;

  // Built anew from blocks on every call, so it agrees with a chain that a case has changed.
  // blocks must not be empty: size() - 1 would wrap around and back() would have nothing to
  // return.
  nlohmann::json status() const {
    const std::string genesis =
        consensus::genesis_hash(consensus::genesis_config(types::NetworkId::Devnet)).to_string();
    return {{"genesis", genesis},
            {"network", "devnet"},
            {"loading", false},
            {"pruned", false},
            {"prune_height", 0},
            {"tip_height", blocks.size() - 1},
            {"tip", blocks.back().hash().to_string()}};
  }
  // The returned function keeps a pointer to this Script, which must outlive it and stay in place.
  // Its counters run on when the same Script serves a second replay.
  NodeCall call() {
    return [this](std::string_view method, const types::JsonAny& asked_params) -> std::expected<types::JsonAny, types::Error> {
      if (method == "status") {
        nlohmann::json s = status();
        status_edit(s, ++status_calls);
        return types::json_any(std::move(s));
      }
      // Every method other than "status" is answered as get_blocks, so both "from" and "limit"
      // have to be in the parameters.
      const nlohmann::json& params = types::json_tree(asked_params);
      const uint64_t from = params["from"].get<uint64_t>(), limit = params["limit"].get<uint64_t>();
      // Records the limit as asked, before page_cap cuts it, so the tests see what the replay
      // wanted and not what it got.
      asked.emplace_back(from, limit);
      nlohmann::json page = nlohmann::json::array();
      // Ends at the tip, the limit or the cap, whichever comes first: from 3 with limit 11 and a
      // cap of 3 gives heights 3, 4 and 5.
      for (uint64_t h = from; h < blocks.size() && h < from + std::min(limit, page_cap); ++h)
        page.push_back(types::to_json_value(blocks[h]));
      // Runs after the cap and the limit are applied, so an edit can return more blocks than
      // either allows.
      page_edit(page, from);
      return types::json_any(std::move(page));
    };
  }
};

const types::SystemClock kClock;

TEST(Replay, AGoodChainGivesThePaymentToTheTillAlone) {
  Script node;
  const crypto::ViewKey key = crypto::ViewKey::from_wallet(testing::till_wallet().keys);
  auto r = replay(node.call(), key, kClock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->tip, mined_chain().size() - 1);
  ASSERT_EQ(r->incoming.size(), 1u);  // the coinbase of block 12 pays the till too, and is not counted
  const auto& in = r->incoming.front();
  EXPECT_EQ(in.height, testing::kPaidHeight);
  EXPECT_EQ(in.memo, "inv-7");
  EXPECT_EQ(in.amount, testing::kPaidDarks);
  EXPECT_EQ(in.timestamp, mined_chain()[testing::kPaidHeight].header.timestamp_unix);
  // One request covers all 14 blocks, then block 13 is fetched again for the final check. This has
  // to be compared before the second replay below, which appends its own requests to asked.
  EXPECT_EQ(node.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 14}, {13, 1}}));
  // The payer's key finds nothing paid to it but change, which it sent itself.
  auto payer = replay(node.call(), crypto::ViewKey::from_wallet(testing::payer().keys), kClock);
  ASSERT_TRUE(payer.has_value());
  ASSERT_EQ(payer->incoming.size(), 1u);
  EXPECT_NE(payer->incoming.front().amount, testing::kPaidDarks);
}

TEST(Replay, ShortPagesAreAcceptedAndTheNextStartsAfterThem) {
  Script node;
  node.page_cap = 3;
  auto r = replay(node.call(), crypto::ViewKey::from_wallet(testing::till_wallet().keys), kClock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Each request starts where the last page ended and asks for what is left of the 14 blocks:
  // after heights 0 to 2 it is from 3 with limit 14 - 3 = 11. The pair {13, 1} is the final check
  // of the tip.
  EXPECT_EQ(node.asked,
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 14}, {3, 11}, {6, 8}, {9, 5}, {12, 2}, {13, 1}}));
}

TEST(Replay, ANodeThatGrewMeanwhileStillPasses) {
  Script node;
  node.status_edit = [](nlohmann::json& s, int call) {
    // Only the second status claims more height; block 13 is still served unchanged, so the final
    // check finds the same tip block.
    if (call == 2) s["tip_height"] = 20;
  };
  auto r = replay(node.call(), crypto::ViewKey::from_wallet(testing::till_wallet().keys), kClock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The result keeps the tip of the first status and does not follow the node to 20.
  EXPECT_EQ(r->tip, 13u);
}

struct Lie {
  const char* name;
  // Applied to a fresh Script before the replay starts.
  std::function<void(Script&)> tell;
  std::string error;
  // False means the status alone must lead to the refusal, before any block is requested. True is
  // not checked.
  bool pages_asked = true;
};

// Replaces any status edit set before. Calls count from 1, which leaves 0 free to mean every call.
void edit_status(Script& s, std::function<void(nlohmann::json&)> f, int only_call = 0) {
  s.status_edit = [f, only_call](nlohmann::json& j, int call) {
    if (only_call == 0 || call == only_call) f(j);
  };
}

const Lie kLies[] = {
    {"bad proof of work", [](Script& s) { testing::spoil_pow(s.blocks[3]); }, "insufficient proof of work"},
    {"wrong UTXO root",
     [](Script& s) {
       // The root is part of the header, so resolve has to come after the change; the expected
       // text is the one about the root, not the one about proof of work.
       s.blocks[5].header.utxo_root[0] ^= 1;
       testing::resolve(s.blocks[5]);
     },
     "UTXO root mismatch"},
    {"wrong genesis", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["genesis"] = std::string(64, '0'); }); },
     std::string(msg::kIdentityMismatch), false},
    {"genesis in upper case",
     [](Script& s) {
       edit_status(s, [](nlohmann::json& j) {
         std::string g = j["genesis"];
         // The digits keep their value and only their case changes, so this shows that the genesis
         // is compared as text. The cast is needed because toupper is undefined for negative char
         // values.
         for (char& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["genesis"] = g;
       });
     },
     std::string(msg::kIdentityMismatch), false},
    {"a first block on another genesis",
     [](Script& s) {
       // The status still reports the right genesis and passes; the lie comes to light only when
       // the first block is linked.
       s.blocks[0].header.prev_hash.bytes[0] ^= 1;
       testing::resolve(s.blocks[0]);
     },
     "previous hash does not link to our tip"},
    {"another network", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["network"] = "testnet"; }); },
     std::string(msg::kIdentityMismatch), false},
    {"still loading", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["loading"] = true; }); },
     std::string(msg::kIdentityMismatch), false},
    {"still loading, with its progress",
     [](Script& s) {
       edit_status(s, [](nlohmann::json& j) {
         j["loading"] = true;
         // With both counts present the refusal also tells the progress. The plain loading cases
         // lack them and look only for the common beginning.
         j["blocks"] = 1200;
         j["load_total"] = 5000;
       });
     },
     std::string(msg::kIdentityMismatch) +
         ": it is still verifying its saved chain (1200 of 5000 blocks); run again once it has finished",
     false},
    {"still loading, total not known yet",
     [](Script& s) {
       edit_status(s, [](nlohmann::json& j) {
         j["loading"] = true;
         j["blocks"] = 7;
         // A total of 0 counts as unknown, so the text gives just the blocks verified so far.
         j["load_total"] = 0;
       });
     },
     std::string(msg::kIdentityMismatch) + ": it is still verifying its saved chain (7 blocks so far)", false},
    {"status not an object", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j = nlohmann::json::array(); }); },
     std::string(msg::kIdentityMismatch), false},
    {"tip above 10000", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["tip_height"] = 10'001; }); },
     std::string(msg::kChainTooLong), false},
    {"pruned", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["pruned"] = true; }); },
     std::string(msg::kChainTooLong), false},
    {"tip a fraction", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["tip_height"] = 5.0; }); },
     std::string(msg::kMissingTip), false},
    {"tip negative", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["tip_height"] = -1; }); },
     std::string(msg::kMissingTip), false},
    {"tip a text", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j["tip_height"] = "5"; }); },
     std::string(msg::kMissingTip), false},
    {"tip absent", [](Script& s) { edit_status(s, [](nlohmann::json& j) { j.erase("tip_height"); }); },
     std::string(msg::kMissingTip), false},
    {"an empty page", [](Script& s) { s.page_edit = [](nlohmann::json& p, uint64_t) { p = nlohmann::json::array(); }; },
     std::string(msg::kIncompletePage)},
    {"a page of 129",
     [](Script& s) {
       // Repeats the last block until there are 129: the 14 real blocks get 115 copies. The page
       // must not be empty, as back() needs an element.
       s.page_edit = [](nlohmann::json& p, uint64_t) {
         while (p.size() < 129) p.push_back(p.back());
       };
     },
     std::string(msg::kIncompletePage)},
    {"a page from the wrong height",
     [](Script& s) {
       // The cap makes the second request start at height 4. Without it a single page would cover
       // the chain, no request would start at 4 and the edit below would never act.
       s.page_cap = 4;
       s.page_edit = [](nlohmann::json& p, uint64_t from) {
         if (from == 4) p.erase(p.begin());
       };
     },
     std::string(msg::kChainChanged)},
    {"a page past the tip",
     [](Script& s) {
       // The page then holds 15 blocks where 14 were asked for.
       auto extra = s.blocks.back();
       s.page_edit = [extra](nlohmann::json& p, uint64_t from) {
         if (from == 0) p.push_back(types::to_json_value(extra));
       };
     },
     std::string(msg::kChainChanged)},
    {"a page that is no list", [](Script& s) { s.page_edit = [](nlohmann::json& p, uint64_t) {
                                                 // A list of pairs that begin with a string becomes a
                                                 // JSON object, here {"a":1}, not an array.
                                                 p = {{"a", 1}};
                                               }; },
     "a sequence"},
    {"another tip after the replay",
     [](Script& s) {
       // The first status is honest, so the replay runs to its end. A different genesis in the
       // second one then gives the final mismatch, not the identity text.
       edit_status(
           s, [](nlohmann::json& j) { j["genesis"] = std::string(64, '1'); }, 2);
     },
     std::string(msg::kFinalMismatch)},
    {"a shorter chain after the replay",
     [](Script& s) {
       // One below the replayed tip of 13 is refused, whereas a greater height is accepted.
       edit_status(
           s, [](nlohmann::json& j) { j["tip_height"] = 12; }, 2);
     },
     std::string(msg::kFinalMismatch)},
    {"a reported tip hash that is not the replayed one",
     [](Script& s) {
       // The false hash is in the first status, yet it is refused with the final text, as it can
       // be compared only once the tip has been replayed.
       edit_status(
           s, [](nlohmann::json& j) { j["tip"] = std::string(64, 'a'); }, 1);
     },
     std::string(msg::kFinalMismatch)},
    {"another block at the tip afterwards",
     [](Script& s) {
       // Block 12 is handed out in place of block 13, so the tip fetched again differs from the
       // one replayed.
       auto other = s.blocks[12];
       s.page_edit = [other](nlohmann::json& p, uint64_t from) {
         if (from == 13 && p.size() == 1) p[0] = types::to_json_value(other);
       };
       // The first page asks for 14 blocks from 0; only the final check asks from 13.
     },
     std::string(msg::kFinalMismatch)},
};

TEST(Replay, EachLieIsRefusedWithItsText) {
  const crypto::ViewKey key = crypto::ViewKey::from_wallet(testing::till_wallet().keys);
  for (const Lie& lie : kLies) {
    SCOPED_TRACE(lie.name);
    Script node;
    lie.tell(node);
    auto r = replay(node.call(), key, kClock);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(lie.error), std::string::npos) << r.error().message();
    if (!lie.pages_asked) {
      EXPECT_TRUE(node.asked.empty());
    }
  }
}

TEST(Replay, AChainOfOneBlockIsAskedForOnceAndCheckedAgain) {
  Script node;
  node.blocks.resize(1);
  auto r = replay(node.call(), crypto::ViewKey::from_wallet(testing::till_wallet().keys), kClock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->tip, 0u);
  // For a chain of one block the page and the final check ask for the same thing, and the second
  // request must still be made.
  EXPECT_EQ(node.asked, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 1}, {0, 1}}));
}

// A fresh node reports "blocks" 0 with tip height 0: an empty replay, no page asked.
TEST(Replay, ANodeWithoutBlocksGivesAnEmptyReplay) {
  Script node;
  // The script keeps its 14 blocks and a tip_height of 13, so "blocks" being 0 decides this alone.
  // The other good replays have no such key, and its absence does not mean an empty chain.
  node.status_edit = [](nlohmann::json& s, int) { s["blocks"] = 0; };
  auto r = replay(node.call(), crypto::ViewKey::from_wallet(testing::till_wallet().keys), kClock);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->incoming.empty());
  EXPECT_TRUE(node.asked.empty());
}

}  // namespace
}  // namespace quintaros::till_app
