// A "blocks" page read on several threads against the same text read whole on one:
// the same page, or the same error, for good pages and damaged ones in both modes.
#include "p2p/page_decode.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "p2p/codec.h"
#include "p2p/compact.h"
#include "peer_fixture.h"
#include "types/json_writer.h"

namespace quintaros::p2p {
namespace {

using Texts = std::vector<std::string>;

// Joins the texts as they are, without checking them, so damaged pages can be made here too: an
// empty text between two blocks gives two commas in a row, and an empty last text a trailing
// comma.
std::string page_of(const Texts& blocks, std::string_view sep = ",") {
  std::string s(kBlocksOpen);
  for (size_t i = 0; i < blocks.size(); ++i) s += (i ? std::string(sep) : "") + blocks[i];
  return s + std::string(kBlocksClose);
}

std::string compacted(const std::string& plain) {
  auto c = compact_json(types::as_bytes(plain));
  // An empty result stands for "has no compact form"; the main test then skips the compact round
  // of that case.
  return c ? *c : std::string();
}

// Replaces the first `what` after the first `after` in `s`.
std::string edit(std::string s, std::string_view after, std::string_view what, std::string_view with) {
  const size_t from = s.find(after);
  const size_t at = s.find(what, from == std::string::npos ? 0 : from);
  // A missing target fails the test. Otherwise a change in how blocks are written could turn a
  // damage case into an undamaged page without notice.
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) s.replace(at, what.size(), with);
  return s;
}

// An unknown member of `levels` nested arrays at the front of a block's object.
std::string with_nesting(const std::string& block, size_t levels) {
  // The block's own opening brace is dropped because the new member brings one. Two levels give
  // {"x":[[]], followed by the block's members.
  return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + "," + block.substr(1);
}

struct Case {
  std::string name;
  std::function<std::string(Texts)> plain;       // the page from its blocks' plain texts
  // Whether the single-threaded read must accept the page. Reads on several threads are compared
  // with that result and not with this flag.
  bool reads = false;
  // Given: a compact page only, the compact text changed so.
  std::function<std::string(std::string)> wire = nullptr;
};

TEST(ReadBlocksPage, MatchesTheWholeReaderOnGoodAndDamagedPages) {
  // The heights are 10 to 13, so the damaged block t[2] is the one of height 12. The edits that
  // search for "height":12 depend on this.
  const auto blocks = testing::blocks_from(10, 4);
  Texts texts;
  for (const auto& b : blocks) texts.push_back(types::to_json_string(b));
  const PeerMsg page{Blocks{blocks}};
  const auto as_is = [](Texts t) { return page_of(t); };
  // The first hex string of block 2 of a compact page, its first digit replaced.
  const auto hex_digit = [](char digit) {
    return [digit](std::string s) {
      // The 5 skips the quote and hex:, landing on the first digit. Starting the search at height
      // 12 keeps the change inside block 2.
      s[s.find("\"hex:", s.find(R"("height":12)")) + 5] = digit;
      return s;
    };
  };
  // Block 2 of 4 is the one damaged, unless the case says otherwise.
  const auto middle = [](std::function<std::string(std::string)> f) {
    return [f](Texts t) {
      t[2] = f(t[2]);
      return page_of(t);
    };
  };
  // The nested arrays start three levels down, inside the page object, the blocks array and the
  // block object. Thus 90 levels reach a depth of 93, which must still read, and 125 reach 128,
  // which must not. An extra member after the blocks is skipped as unknown, while a second
  // `blocks` member is an error. Upper-case hex digits read like lower-case ones.
  const std::vector<Case> cases = {
      {"a good page", as_is, true},
      {"white space around the blocks", [](Texts t) { return page_of(t, " ,\n "); }, true},
      {"an unknown member with brackets and quotes in strings",
       middle([](std::string b) { return R"({"x":["a\"],[{", "}"],)" + b.substr(1); }), true},
      {"nesting well inside the limit", middle([](std::string b) { return with_nesting(b, 60); }), true},
      {"nesting past the cut's own limit", middle([](std::string b) { return with_nesting(b, 90); }), true},
      {"nesting the page past the reader's limit", middle([](std::string b) { return with_nesting(b, 125); }),
       false},
      {"a height as a string", middle([](std::string b) { return edit(b, "", R"("height":12)", R"("height":"12")"); }),
       false},
      {"a commitment of 31 bytes",
       middle([](std::string b) {
         // The 10 is the length of "commit":[ and puts `at` on the first number. Erasing up to and
         // including the next comma leaves a well-formed list that is one entry short.
         const size_t at = b.find(R"("commit":[)") + 10;
         return b.erase(at, b.find(',', at) + 1 - at);
       }),
       false},
      {"a commitment byte of 256", middle([](std::string b) { return edit(b, R"("commit":)", "[", "[256,"); }),
       false},
      {"a key that does not end", middle([](std::string b) { return edit(b, "", R"("header":)", R"("header:)"); }),
       false},
      {"two blocks without a comma", [](Texts t) { return page_of({t[0], t[1] + t[2], t[3]}); }, false},
      {"an empty place between blocks", [](Texts t) { return page_of({t[0], "", t[1]}); }, false},
      {"a comma after the last block", [](Texts t) { return page_of({t[0], t[1], ""}); }, false},
      {"a block cut short", [](Texts t) { return page_of({t[0], t[1].substr(0, t[1].size() / 2), t[2]}); },
       false},
      {"a second blocks member",
       [](Texts t) { return std::string(kBlocksOpen) + t[0] + R"(],"blocks":[)" + t[1] + std::string(kBlocksClose); },
       false},
      {"a member after the blocks",
       [](Texts t) { return std::string(kBlocksOpen) + t[0] + "," + t[1] + R"(],"x":1})"; }, true},
      {"an odd count of hex digits", as_is, false,
       [](std::string s) { return edit(s, R"("height":12)", "\"hex:", "\"hex:0"); }},
      {"a hex digit that is no digit", as_is, false, hex_digit('g')},
      {"an upper-case hex digit", as_is, true, hex_digit('A')},
  };
  // One budget of the test's own for all cases, so the check at the end of each round sees these
  // reads alone.
  DecodeBudget budget;
  for (const auto& c : cases) {
    for (bool compact : {false, true}) {
      if (c.wire && !compact) continue;
      SCOPED_TRACE(c.name + (compact ? " (compact)" : " (plain)"));
      const std::string plain = c.plain(texts);
      std::string text = compact ? compacted(plain) : plain;
      // Text too damaged to be compacted is tested in its plain form only.
      if (text.empty()) continue;  // no compact form
      if (c.wire) text = c.wire(text);
      // One thread reads the text whole, and this result is the reference for the threaded reads
      // below.
      const auto whole = decode_wire_text(text, budget, 1);
      ASSERT_EQ(whole.has_value(), c.reads) << (whole ? "a page" : whole.error().message);
      // Found by name, so renaming that row would drop this comparison. It ties the reference to
      // the real blocks; without it the reads would be compared only with each other.
      if (c.reads && c.name == "a good page") {
        EXPECT_EQ(*whole, page);
      }
      // With 64 threads there are far more threads than the four blocks at most to share out.
      for (size_t threads : {2, 4, 64}) {
        SCOPED_TRACE(threads);
        // Compares the page or, for a damaged one, the error, so the threaded read must also
        // report the same fault as the whole read.
        EXPECT_EQ(decode_wire_text(text, budget, threads), whole);
      }
      // What a read takes from the budget has to be given back on failure as well as on success.
      EXPECT_EQ(budget.in_flight(), 0u);
    }
  }
}

// Each block expands within the limit, the three together do not: the page fails as the
// whole text does.
TEST(ReadBlocksPage, HoldsTheExpansionLimitOverTheWholePage) {
  const auto blocks = testing::blocks_from(10, 3);
  Texts texts;
  // 2,000,000 digits stand for 1,000,000 bytes of value 255. Written out as numbers, each takes
  // four characters with its comma, so a block grows to about 4,000,000 characters. Three such
  // blocks pass the limit and two stay under it.
  const std::string digits = "\"hex:" + std::string(2'000'000, 'f') + "\"";
  for (const auto& b : blocks) texts.push_back(R"({"x":)" + digits + "," + types::to_json_string(b).substr(1));
  const std::string text = page_of(texts);
  const auto whole = decode_wire_text(text, decode_budget(), 1);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error(), net::NetError::invalid_data("compact peer message expands beyond its budget"));
  // A thread that looked at its own block alone would find it within the limit, so the sizes must
  // count together for the error to match.
  EXPECT_EQ(decode_wire_text(text, decode_budget(), 4), whole);
  // Two such blocks fit; the reader skips what it does not know.
  texts.pop_back();
  const PeerMsg two{Blocks{{blocks[0], blocks[1]}}};
  EXPECT_EQ(decode_wire_text(page_of(texts), decode_budget(), 4), two);
}

TEST(ReadBlocksPage, ReadsOnlyPagesOfTheWritersFrame) {
  const auto blocks = testing::blocks_from(10, 3);
  const std::string line = *encode_line(PeerMsg{Blocks{blocks}}, true);
  // The newline belongs to the line and not to the message, so it is cut off before the text is
  // read directly.
  const std::string text = line.substr(0, line.size() - 1);
  const std::string one = *encode_line(PeerMsg{Blocks{{blocks[0]}}}, false);
  Texts quoted;
  // The string holds an escaped quote, then brackets and a brace. A search for block boundaries
  // that ignored strings would cut the page here.
  for (const auto& b : blocks) quoted.push_back(R"({"x":"a\"],[{",)" + types::to_json_string(b).substr(1));
  struct Frame {
    std::string name, text;
    bool taken;
  };
  // `taken` says whether read_blocks_page itself gives a page. The untaken rows are valid messages
  // too, but have fewer than two blocks or a different frame. The 17 skips {"type":"blocks", and
  // the size less one drops the closing brace while keeping the bracket that ends the list.
  const std::vector<Frame> frames = {
      {"our line", text, true},
      {"brackets and quotes inside strings", page_of(quoted), true},
      {"a page of one block", one.substr(0, one.size() - 1), false},
      {"an empty page", R"({"type":"blocks","blocks":[]})", false},
      {"a space inside the frame", R"({"type": "blocks",)" + text.substr(17), false},
      {"the type after the blocks", R"({"blocks":[)" + text.substr(kBlocksOpen.size(), text.size() - kBlocksOpen.size() - 1) +
                                        R"(,"type":"blocks"})", false},
      {"the array form", R"(["blocks",[)" + text.substr(kBlocksOpen.size(), text.size() - kBlocksOpen.size() - 1) + "]",
       false},
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    // The second argument tells whether the text holds hex strings, worked out here from the text
    // itself.
    const auto page = read_blocks_page(f.text, f.text.find("\"hex:") != std::string::npos, 4);
    EXPECT_EQ(page.has_value(), f.taken);
    if (page) {
      EXPECT_EQ(page->blocks, blocks);
    }
    // Taken or not, the line reads as it always did.
    EXPECT_EQ(decode_wire_text(f.text, decode_budget(), 4), decode_wire_text(f.text, decode_budget(), 1));
  }
  auto reader = net::LineReader::from_memory(types::as_bytes(line));
  // The same page through the whole path: the line with its newline, read from a reader without a
  // deadline and decoded on up to 4 threads.
  EXPECT_EQ(read_msg(reader, std::nullopt, 4), PeerMsg{Blocks{blocks}});
}

}  // namespace
}  // namespace quintaros::p2p
