// The compact rewrite, its expansion, and the decode budget's waits and releases.
#include "p2p/compact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "peer_fixture.h"
#include "types/json_writer.h"

namespace quintaros::p2p {
namespace {

using namespace std::chrono_literals;

// Checks the two spellings of byte arrays in peer lines, first as text and then through the full
// decoder, and checks that decoding accounts for the memory it reserves. The two helpers write the
// same run of byte values as a JSON number array and as a "hex:" string, so one can serve as input
// and the other as the expected output in either direction. The later tests each make their own
// DecodeBudget and read in_flight() to see that reservations are held and given back. One of them
// needs a second thread, because a decode blocks while the budget is used up.
std::string numbers(int count, int first = 0) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string((first + i) % 256);
  return s + "]";
}
// Takes the same arguments as numbers() and must wrap at 256 in the same way, or the pairs stop
// matching. Each value gives two digits, high half first: 250 becomes "fa", and 256 wraps to "00".
std::string hexes(int count, int first = 0) {
  static const char* digits = "0123456789abcdef";
  std::string s = "\"hex:";
  for (int i = 0; i < count; ++i) {
    int v = (first + i) % 256;
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s + "\"";
}

TEST(CompactJson, RewritesLongByteArraysOnly) {
  struct Case {
    std::string name, in, out;
  };
  const std::string n16 = numbers(16, 250);  // 250..255, 0..9
  const std::vector<Case> cases = {
      {"15 values stay", numbers(15), numbers(15)},
      {"16 values become hex", numbers(16), hexes(16)},
      {"values keep their order and size", "[0,1,255,16,17,18,19,20,21,22,23,24,25,26,27,28]",
       "\"hex:0001ff101112131415161718191a1b1c\""},
      {"wraps past 255 into low values", n16, hexes(16, 250)},
      {"empty array", "[]", "[]"},
      {"256 anywhere", "[256," + numbers(16).substr(1), "[256," + numbers(16).substr(1)},
      {"a sign", "[-1," + numbers(16).substr(1), "[-1," + numbers(16).substr(1)},
      {"a fraction", "[1.5," + numbers(16).substr(1), "[1.5," + numbers(16).substr(1)},
      {"a leading zero", "[007," + numbers(16).substr(1), "[007," + numbers(16).substr(1)},
      {"a fourth digit", "[1000," + numbers(16).substr(1), "[1000," + numbers(16).substr(1)},
      {"a trailing comma", numbers(16).substr(0, numbers(16).size() - 1) + ",]",
       numbers(16).substr(0, numbers(16).size() - 1) + ",]"},
      {"nested arrays keep the outer brackets", "[" + numbers(16) + "," + numbers(16) + "]",
       "[" + hexes(16) + "," + hexes(16) + "]"},
      {"inside an object", R"({"proof":)" + numbers(20) + R"(,"n":[1,2]})", R"({"proof":)" + hexes(20) + R"(,"n":[1,2]})"},
      {"brackets inside strings are text", R"({"a[":")" + numbers(16) + R"("})", R"({"a[":")" + numbers(16) + R"("})"},
      {"escaped quotes do not end a string", R"(["a\")" + numbers(16) + R"("])", R"(["a\")" + numbers(16) + R"("])"},
      {"a string that starts with hex: is escaped", R"({"agent":"hex:00"})", R"({"agent":"\u0068ex:00"})"},
      {"exactly hex:", R"(["hex:"])", R"(["\u0068ex:"])"},
      {"shorter or other strings stay", R"(["hex","hexa:","Hex:1"])", R"(["hex","hexa:","Hex:1"])"},
      {"no quotes or brackets", "12345", "12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compact_json(types::as_bytes(c.in));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, c.out);
  }
}

TEST(CompactJson, RefusesAnUnterminatedString) {
  // In the second input the last quote is escaped, so it does not close the string; the third is a
  // lone opening quote.
  for (std::string in : {R"({"a":"b)", R"(["x\"])", "\""}) {
    SCOPED_TRACE(in);
    auto r = compact_json(types::as_bytes(in));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), net::NetError::invalid_data("unterminated string in peer message"));
  }
}

TEST(ExpandCompact, ExpansionRules) {
  struct Case {
    std::string name, in, out, error;
  };
  // Expansion has no minimum length, unlike the rewrite: "hex:07" becomes [7]. Digits may be in
  // either case, so 00FFaB gives 0, 255 and 171. Leaving the escaped h alone is what lets ordinary
  // text beginning with hex: survive the round trip.
  const std::vector<Case> cases = {
      {"lower case", hexes(16, 250), numbers(16, 250), ""},
      {"upper case", "\"hex:00FFaB\"", "[0,255,171]", ""},
      {"exactly hex: is empty", "\"hex:\"", "[]", ""},
      {"any length, even short", "\"hex:07\"", "[7]", ""},
      {"escaped h is left alone", R"("\u0068ex:00")", R"("\u0068ex:00")", ""},
      {"other strings and bytes copied", R"({"a":"x","b":[1]})", R"({"a":"x","b":[1]})", ""},
      {"odd digits", "\"hex:abc\"", "", "bad compact byte array"},
      {"not a digit", "\"hex:0g\"", "", "bad compact byte array"},
      {"unterminated", "[\"hex:00", "", "unterminated string in peer message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = expand_compact(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), net::NetError::invalid_data(c.error));
    }
  }
}

TEST(ExpandCompact, CapsTheExpandedSize) {
  // "hex:" with k bytes of ff expands to 4k + 1 bytes: "[255,...,255]".
  const size_t k = (kMaxExpandedBytes - 1) / 4;
  const std::string body = "\"hex:" + std::string(2 * k, 'f') + "\"";
  // Blanks outside strings are copied one for one and count towards the cap. Up to three of them
  // fill what the rounding left, so the output lands exactly on the limit.
  const std::string pad(kMaxExpandedBytes - (4 * k + 1), ' ');
  auto at_limit = expand_compact(pad + body);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->size(), kMaxExpandedBytes);
  // One more blank puts the output a single byte over.
  auto over = expand_compact(pad + " " + body);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "compact peer message expands beyond its budget");
}

TEST(DecodeWireText, CompactAndPlainFormsReadTheSame) {
  const PeerMsg msg{TxMsg{testing::sample_tx()}};
  const std::string plain = types::to_json_string(msg);
  auto compact = compact_json(types::as_bytes(plain));
  ASSERT_TRUE(compact.has_value());
  EXPECT_LT(compact->size(), plain.size() * 2 / 3);
  DecodeBudget budget;
  for (const std::string& text : {plain, *compact}) {
    auto m = decode_wire_text(text, budget);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    EXPECT_EQ(*m, msg);
  }
  // A peer text that begins with hex: arrives unchanged.
  const PeerMsg hello{Hello{6, types::NetworkId::Devnet, "g", 0, "t", "hex:not-bytes", 0, false, 0, true}};
  // Without the escape added here, the expansion would try to read "not-bytes" as digits and
  // refuse the line.
  auto line = compact_json(types::as_bytes(types::to_json_string(hello)));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(decode_wire_text(*line, budget), hello);
  // A plain line with such a string gets it expanded, whatever its sender meant.
  auto err = decode_wire_text(R"({"type":"error","message":"hex:0102"})", budget);
  ASSERT_FALSE(err.has_value());
  // The string became [1,2], so the reader finds an array where the message text belongs. Only the
  // start is compared, which leaves the rest of the message free.
  EXPECT_TRUE(err.error().message.starts_with("invalid type: sequence, expected a string")) << err.error().message;
  EXPECT_EQ(budget.in_flight(), 0u);
}

// Every way out of a decode gives its reservation back.
TEST(DecodeBudget, EveryDecodeReleasesItsReservation) {
  DecodeBudget budget;
  // Each line holds a hex string, so each enters the expansion, and they end at different stages.
  // In the first, the unknown member x becomes [0] and is ignored. The last has kMaxExpandedBytes
  // / 4 + 1 bytes of ff, which at four characters each is over the cap whatever the rounding.
  const std::vector<std::string> lines = {
      R"({"type":"ping","nonce":1,"x":"hex:00"})",                    // decodes
      R"({"type":"ping","nonce":"hex:0"})",                            // bad compact byte array
      R"({"type":"ping","nonce":"hex:00)",                             // unterminated
      R"({"type":"ping","nonce":"hex:00"})",                           // JSON reader refuses
      "\"hex:" + std::string(2 * (kMaxExpandedBytes / 4 + 1), 'f') + "\"",  // over the cap
  };
  for (const auto& l : lines) {
    // The last line is huge, so the trace keeps only its first 40 characters.
    SCOPED_TRACE(l.substr(0, 40));
    (void)decode_wire_text(l, budget);
    EXPECT_EQ(budget.in_flight(), 0u);
  }
}

TEST(DecodeBudget, ExpansionsWaitWhileTheBudgetIsUsedUp) {
  DecodeBudget budget;
  // Takes the whole allowance, so any expansion has to wait. The optional lets the test give the
  // permit back midway instead of at the end of the scope.
  auto held = std::make_optional(budget.acquire(kDecodeBudgetBytes));
  // The async policy forces a real thread; a deferred call would not start until get() and would
  // prove nothing about waiting.
  auto waiting = std::async(std::launch::async, [&] { return decode_wire_text(R"(["ping",1,"hex:00"])", budget); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  // A line without a hex string never waits.
  EXPECT_EQ(decode_wire_text(R"({"type":"ping","nonce":2})", budget), PeerMsg{Ping{2}});
  // Destroying the permit returns its bytes and must also wake the waiting decode.
  held.reset();
  // Ten seconds is a ceiling for slow machines, not a delay: the wait ends as soon as the decode
  // does.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());  // three elements: too many for a ping
  EXPECT_EQ(budget.in_flight(), 0u);
}

TEST(DecodeBudget, ALargeReservationPassesWhenNothingIsInFlight) {
  DecodeBudget budget;
  {
    // Twice the allowance could never fit, so it is let in only because nothing else is held.
    // Without that exception this call would wait forever.
    DecodePermit big = budget.acquire(kDecodeBudgetBytes * 2);
    EXPECT_EQ(budget.in_flight(), kDecodeBudgetBytes * 2);
  }
  EXPECT_EQ(budget.in_flight(), 0u);
  // Within the allowance two reservations are held at once.
  DecodePermit a = budget.acquire(kDecodeBudgetBytes / 2);
  // The two halves add up to exactly the allowance, which must still be admitted. If it were not,
  // this line would hang instead of failing, since the same thread holds the first permit.
  DecodePermit b = budget.acquire(kDecodeBudgetBytes / 2);
  EXPECT_EQ(budget.in_flight(), kDecodeBudgetBytes);
}

}  // namespace
}  // namespace quintaros::p2p
