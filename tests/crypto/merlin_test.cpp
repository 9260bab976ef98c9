/*
 * Checks the Merlin transcript against stored vectors and against itself. The vector tests replay
 * a sequence of appends and challenges and compare only the last challenge, which also covers the
 * earlier steps because they all feed the state it is drawn from. The other tests build pairs of
 * transcripts: where one input differs the challenges must differ, and where the same input is
 * spelled in two ways they must be equal.
 */
#include <gtest/gtest.h>

#include "crypto/merlin.h"
#include "support/vectors.h"
#include "types/bytes.h"

namespace quintaros::crypto {
namespace {

class MerlinVectors : public ::testing::Test {
 protected:
  nlohmann::json v = testing::load_vectors("merlin.json");
};

TEST_F(MerlinVectors, SimpleTranscript) {
  const auto& simple = v["simple"];
  Transcript t(simple["label"].get<std::string>());
  types::Bytes challenge;
  for (const auto& step : simple["steps"]) {
    const std::string op = step[0];
    if (op == "append_message") {
      t.append_message(step[1].get<std::string>(), types::as_bytes(step[2].get<std::string>()));
    } else {
      ASSERT_EQ(op, "challenge_bytes");
      // The buffer's size is the length asked for. Each challenge step overwrites the one before,
      // so the last one is left for the comparison.
      challenge.resize(step[2].get<size_t>());
      t.challenge_bytes(step[1].get<std::string>(), challenge);
    }
  }
  EXPECT_EQ(types::to_hex(challenge), simple["challenge"].get<std::string>());
}

TEST_F(MerlinVectors, ComplexTranscriptCrossesManyBlocks) {
  const auto& complex = v["complex"];
  Transcript t(complex["label"].get<std::string>());
  t.append_message("step1", types::as_bytes("some data"));
  const types::Bytes bigdata(1024, 0x63);
  types::Bytes c(32);
  for (int i = 0; i < 32; ++i) {
    // Each challenge is appended back, so an error in one round carries into all later ones. The
    // 32 rounds append 32 * (1024 + 32) = 33792 message bytes.
    t.challenge_bytes("challenge", c);
    t.append_message("bigdata", bigdata);
    t.append_message("challengedata", c);
  }
  EXPECT_EQ(types::to_hex(c), complex["last_challenge"].get<std::string>());
}

// Takes the transcript by value because drawing a challenge advances the state; the caller's own
// transcript stays where it was.
types::Bytes challenge_of(Transcript t) {
  types::Bytes c(32);
  t.challenge_bytes("c", c);
  return c;
}

TEST(Merlin, EveryInputShapesTheChallenge) {
  Transcript base("proto");
  base.append_message("a", types::as_bytes("xy"));
  const types::Bytes reference = challenge_of(base);

  struct Case {
    const char* name;
    Transcript t;
  };
  auto with = [](std::string_view proto, std::string_view label, std::string_view msg) {
    Transcript t(proto);
    t.append_message(label, types::as_bytes(msg));
    return t;
  };
  // Moving a byte between label and message must matter: lengths are framed.
  Transcript split("proto");
  split.append_message("a", types::as_bytes("x"));
  split.append_message("", types::as_bytes("y"));
  std::vector<Case> cases = {
      {"protocol label", with("prot0", "a", "xy")},
      {"message label", with("proto", "b", "xy")},
      {"message bytes", with("proto", "a", "xz")},
      {"byte moved into label", with("proto", "ax", "y")},
      {"message split", split},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(challenge_of(c.t), reference);
  }
  // The control: equal inputs built anew give the reference again, so the differences above come
  // from the changed input.
  EXPECT_EQ(challenge_of(with("proto", "a", "xy")), reference);
}

TEST(Merlin, AppendU64IsEightLittleEndianBytes) {
  Transcript a("proto"), b("proto");
  a.append_u64("n", 0x0102030405060708ULL);
  // All eight bytes of the value are distinct, so any other byte order would make a different
  // message and a different challenge.
  const uint8_t le[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  b.append_message("n", le);
  EXPECT_EQ(challenge_of(a), challenge_of(b));
}

TEST(Merlin, ChallengesAdvanceTheState) {
  // Two draws under one label differ, and a long draw is not the short one repeated.
  Transcript t("proto");
  types::Bytes c1(32), c2(32), longer(200);
  t.challenge_bytes("c", c1);
  t.challenge_bytes("c", c2);
  EXPECT_NE(c1, c2);
  Transcript u("proto");
  u.challenge_bytes("c", longer);
  EXPECT_NE(types::Bytes(longer.begin(), longer.begin() + 32), c1);  // the length is framed too
}

}  // namespace
}  // namespace quintaros::crypto
