/*
 * Covers the header's hashing and the proof-of-work verdicts built on it. First the preimage and
 * block hash are tied to the header fields, then a single verdict is tied to its header and
 * parameters, and finally precheck_pow_headers is run over linked chains with several thread
 * counts. Difficulty 1 and kUnreachable make a header valid or invalid at will, so no test has to
 * search for a nonce.
 */
#include "consensus/pow_verdict.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "consensus/params.h"
#include "crypto/hash.h"
#include "header_fixture.h"

namespace quintaros::consensus {
namespace {

using Verdict = PowVerdict::Verdict;
constexpr uint64_t kUnreachable = std::numeric_limits<uint64_t>::max();  // met with odds 2^-64

BlockHeader sample_header() { return test_support::filled_header(7, 99); }

// Linked headers from height 0; difficulty 1 passes any hash.
std::vector<BlockHeader> linked_headers(size_t n) {
  std::vector<BlockHeader> out;
  types::Hash256 prev;
  for (size_t i = 0; i < n; ++i) {
    BlockHeader h = sample_header();
    h.height = i;
    h.prev_hash = prev;
    h.difficulty = 1;
    // Taken after the other fields are set, because the hash covers height, prev_hash and
    // difficulty; a later change to any of them would break the next link.
    prev = h.hash();
    out.push_back(h);
  }
  return out;
}

TEST(BlockHeader, PreimageLayoutMatchesPlainBlake3) {
  const BlockHeader h = sample_header();
  types::Bytes m;
  auto put = [&](types::ByteSpan s) { m.insert(m.end(), s.begin(), s.end()); };
  // Each part carries its own length, so two neighbouring fields cannot trade bytes and still give
  // the same message.
  auto part = [&](types::ByteSpan s) {
    put(types::le64(s.size()));
    put(s);
  };
  const std::string_view tag = "quintaros:block:v2";
  put(types::le64(tag.size()));
  put(types::as_bytes(tag));
  // Nine parts: every header field except the nonce. Their order is part of the format, with the
  // reward after the difficulty.
  put(types::le64(9));
  // The version is the one four-byte integer; height, time, difficulty and reward take eight bytes
  // each.
  part(types::le32(8));
  part(types::le64(7));
  part(h.prev_hash.bytes);
  part(h.utxo_root);
  part(h.kernel_sum);
  part(h.body_root.bytes);
  part(types::le64(h.timestamp_unix));
  part(types::le64(h.difficulty));
  part(types::le64(h.reward_darks));
  EXPECT_EQ(h.pow_preimage().bytes, crypto::blake3(m));
}

TEST(BlockHeader, EveryFieldButTheNonceEntersThePreimage) {
  const BlockHeader base = sample_header();
  struct Case {
    const char* name;
    void (*mutate)(BlockHeader&);
  };
  // Each row flips a single bit in one field. A new header field needs a row here and a part in
  // the layout test above.
  const Case cases[] = {
      {"version", [](BlockHeader& h) { h.version ^= 1; }},
      {"height", [](BlockHeader& h) { h.height ^= 1; }},
      {"prev_hash", [](BlockHeader& h) { h.prev_hash.bytes[31] ^= 1; }},
      {"utxo_root", [](BlockHeader& h) { h.utxo_root[0] ^= 1; }},
      {"kernel_sum", [](BlockHeader& h) { h.kernel_sum[5] ^= 1; }},
      {"body_root", [](BlockHeader& h) { h.body_root.bytes[9] ^= 1; }},
      {"timestamp", [](BlockHeader& h) { h.timestamp_unix ^= 1; }},
      {"difficulty", [](BlockHeader& h) { h.difficulty ^= 1; }},
      {"reward", [](BlockHeader& h) { h.reward_darks ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockHeader h = base;
    c.mutate(h);
    EXPECT_NE(h.pow_preimage(), base.pow_preimage());
    EXPECT_NE(h.hash(), base.hash());
  }
  BlockHeader other_nonce = base;
  other_nonce.nonce += 1;
  // The preimage can be computed once and reused for any number of nonces, as
  // block_hash_from_preimage does.
  EXPECT_EQ(other_nonce.pow_preimage(), base.pow_preimage());
  EXPECT_NE(other_nonce.hash(), base.hash());
  EXPECT_EQ(base.hash(), block_hash_from_preimage(base.pow_preimage(), base.nonce));
}

TEST(PowVerdict, AppliesOnlyToItsBlockAndParameters) {
  const auto devnet = pow_params(types::NetworkId::Devnet);
  BlockHeader h = sample_header();
  h.difficulty = 1;
  crypto::pow::PowHasher hasher(devnet);
  const PowVerdict v = PowVerdict::compute_with(hasher, h);
  EXPECT_EQ(v.verdict, Verdict::Valid);
  EXPECT_EQ(v.block_hash, h.hash());
  EXPECT_TRUE(v.applies_to(h, devnet));
  // The same header under other parameters would need another proof-of-work hash, so the verdict
  // must not carry over.
  EXPECT_FALSE(v.applies_to(h, pow_params(types::NetworkId::Testnet)));
  BlockHeader other = h;
  other.nonce += 1;
  EXPECT_FALSE(v.applies_to(other, devnet));
  PowVerdict unknown = v;
  // An undecided verdict applies to nothing, even when block and parameters match.
  unknown.verdict = Verdict::Unknown;
  EXPECT_FALSE(unknown.applies_to(h, devnet));

  h.difficulty = kUnreachable;
  // The hasher is used again for a second header, and the one-shot check below must reach the same
  // answer without it.
  EXPECT_EQ(PowVerdict::compute_with(hasher, h).verdict, Verdict::Invalid);
  EXPECT_FALSE(header_pow_is_valid(h, devnet));
}

TEST(PrecheckPow, StopsAtLinkBreaksAndPastTheLowestInvalid) {
  const auto devnet = pow_params(types::NetworkId::Devnet);
  struct Case {
    const char* name;
    size_t count;
    int invalid_at;   // -1: none
    int unlinked_at;  // -1: none
    size_t expected_len;
  };
  // An invalid header is part of the result, so invalid at 2 gives length 3. An unlinked header is
  // not, so a break at 4 gives length 4, covering headers 0 to 3. With both, the earlier one
  // decides: a break at 3 hides the invalid block at 5.
  const Case cases[] = {
      {"empty", 0, -1, -1, 0},
      {"all valid", 6, -1, -1, 6},
      {"invalid in the middle", 6, 2, -1, 3},
      {"invalid first", 6, 0, -1, 1},
      {"two invalid: the lower wins", 6, 4, -1, 5},
      {"link break", 6, -1, 4, 4},
      {"link break before an invalid block", 6, 5, 3, 3},
  };
  for (const Case& c : cases) {
    // The result must not depend on the thread count, 0 included.
    for (size_t threads : {size_t{0}, size_t{1}, size_t{4}}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      auto headers = linked_headers(c.count);
      if (c.unlinked_at >= 0) headers[c.unlinked_at].prev_hash.bytes[0] ^= 1;
      if (c.invalid_at >= 0) {
        // Raising the difficulty changes the hash, so re-link what follows.
        headers[c.invalid_at].difficulty = kUnreachable;
        // Goes upward, since every new prev_hash changes that header's own hash and with it the
        // link after it.
        for (size_t i = c.invalid_at + 1; i < headers.size(); ++i) {
          if (static_cast<int>(i) != c.unlinked_at) headers[i].prev_hash = headers[i - 1].hash();
        }
      }
      if (std::string_view(c.name) == "two invalid: the lower wins") {
        // Header 5 is the last one, so nothing has to be re-linked after this change.
        headers[5].difficulty = kUnreachable;
      }
      const auto verdicts = precheck_pow_headers(headers, devnet, threads, crypto::pow::never_stop);
      ASSERT_EQ(verdicts.size(), c.expected_len);
      for (size_t i = 0; i < verdicts.size(); ++i) {
        // Verdicts must stand in header order, whichever thread finished first.
        EXPECT_EQ(verdicts[i].block_hash, headers[i].hash());
        const bool bad = static_cast<int>(i) == c.invalid_at;
        EXPECT_EQ(verdicts[i].verdict, bad ? Verdict::Invalid : Verdict::Valid) << i;
      }
    }
  }
}

// Each false answer of stop lets one header be taken, so a stopped check returns exactly
// that many verdicts, from the first header on, whatever the thread count.
TEST(PrecheckPow, AStoppedCheckReturnsTheHeadersCheckedSoFar) {
  const auto devnet = pow_params(types::NetworkId::Devnet);
  const auto headers = linked_headers(6);
  const auto full = precheck_pow_headers(headers, devnet, 1, crypto::pow::never_stop);
  ASSERT_EQ(full.size(), 6u);
  for (size_t threads : {size_t{1}, size_t{4}}) {
    for (size_t false_answers : {size_t{0}, size_t{1}, size_t{3}}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << ", false answers " << false_answers);
      // Atomic because worker threads may call stop at the same time.
      std::atomic<size_t> calls{0};
      // fetch_add returns the count before this call, so exactly the first false_answers calls say
      // go on: with 1, call 0 gives false and call 1 gives true.
      auto stop = [&] { return calls.fetch_add(1) >= false_answers; };
      const auto verdicts = precheck_pow_headers(headers, devnet, threads, stop);
      ASSERT_EQ(verdicts.size(), false_answers);
      // Comparing with the single-threaded full run shows the verdicts are a prefix of it, not
      // just the right number of them.
      for (size_t i = 0; i < verdicts.size(); ++i) EXPECT_EQ(verdicts[i], full[i]) << i;
    }
  }
}

}  // namespace
}  // namespace quintaros::consensus
