#include "crypto/pow.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "crypto/detail/pow_argon2.h"
#include "crypto/hash.h"
#include "support/vectors.h"
#include "types/bytes.h"

namespace quintaros::crypto::pow {
namespace {

__extension__ typedef unsigned __int128 U128;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The smallest memory Argon2 allows: searches hash thousands of times in microseconds.
constexpr PowParams kTiny{8, 1, 1};

types::Bytes hex(const std::string& s) {
  auto b = types::from_hex(s);
  if (!b) throw std::runtime_error("bad hex in test data: " + s);
  return *b;
}

PowHash hash_from_hex(const std::string& s) {
  PowHash h{};
  const types::Bytes b = hex(s);
  std::copy_n(b.begin(), h.size(), h.begin());
  return h;
}

// h * d < 2^256, one byte of h at a time: whatever carries out of byte 0 is >= 2^256.
bool bytewise_meets(const PowHash& h, uint64_t d) {
  U128 carry = 0;
  for (size_t i = h.size(); i-- > 0;) carry = (static_cast<U128>(h[i]) * d + carry) >> 8;
  return carry == 0;
}

// floor((2^256 - 1) / d), big-endian, by schoolbook long division.
PowHash largest_meeting(uint64_t d) {
  PowHash q{};
  U128 rem = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    rem = (rem << 8) | 0xff;
    q[i] = static_cast<uint8_t>(rem / d);
    rem %= d;
  }
  return q;
}

PowHash plus_one(PowHash h) {
  for (size_t i = h.size(); i-- > 0;)
    if (++h[i] != 0) break;
  return h;
}

// The largest difficulty `h` meets, by bisection over the byte-wise test (monotone in d).
uint64_t max_difficulty(const PowHash& h) {
  uint64_t lo = 1, hi = kMax;  // every hash meets 1
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2 + 1;
    if (bytewise_meets(h, mid)) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

TEST(MeetsDifficulty, AgreesWithBytewiseProduct) {
  // Hashes spread over the range, leading zero bytes included, by a fixed generator.
  std::vector<PowHash> hashes = {PowHash{}, hash_from_hex(std::string(64, 'f'))};
  uint64_t x = 0x9e3779b97f4a7c15;
  for (int n = 0; n < 200; ++n) {
    PowHash h;
    for (auto& b : h) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    std::fill_n(h.begin(), n % 10, 0);  // leading zeros make small h
    hashes.push_back(h);
  }
  const uint64_t difficulties[] = {0, 1, 2, 3, 255, 256, 1000, uint64_t{1} << 32, (uint64_t{1} << 32) + 1,
                                   0x123456789abcdef, uint64_t{1} << 63, kMax - 1, kMax};
  for (const auto& h : hashes)
    for (uint64_t d : difficulties) {
      SCOPED_TRACE(types::to_hex(h) + " d=" + std::to_string(d));
      EXPECT_EQ(meets_difficulty(h, d), bytewise_meets(h, d));
    }
}

TEST(MeetsDifficulty, Boundaries) {
  const PowHash zero{};
  const PowHash ones = hash_from_hex(std::string(64, 'f'));
  const PowHash high_bit = hash_from_hex("80" + std::string(62, '0'));
  EXPECT_TRUE(meets_difficulty(ones, 0));
  EXPECT_TRUE(meets_difficulty(ones, 1));
  EXPECT_FALSE(meets_difficulty(ones, 2));
  EXPECT_FALSE(meets_difficulty(high_bit, 2));
  EXPECT_TRUE(meets_difficulty(zero, kMax));

  // The largest hash meeting d meets it; one more does not.
  for (uint64_t d : {uint64_t{2}, uint64_t{3}, uint64_t{7}, uint64_t{1000}, uint64_t{1} << 32,
                     0xfedcba9876543210, uint64_t{1} << 63, kMax}) {
    SCOPED_TRACE(d);
    const PowHash top = largest_meeting(d);
    EXPECT_TRUE(meets_difficulty(top, d));
    EXPECT_FALSE(meets_difficulty(plus_one(top), d));
  }
  EXPECT_EQ(types::to_hex(largest_meeting(2)), "7f" + std::string(62, 'f'));
}

TEST(Argon2Vectors, Rfc9106ThroughTheSameCall) {
  const auto v = testing::load_vectors("argon2id.json")["rfc9106_argon2id"];
  const types::Bytes password = hex(v["password_hex"]), salt = hex(v["salt_hex"]), secret = hex(v["secret_hex"]),
              ad = hex(v["associated_data_hex"]);
  ASSERT_EQ(v["version"].get<int>(), 0x13);
  const detail::Argon2Input in{.password = password,
                               .salt = salt,
                               .secret = secret,
                               .associated_data = ad,
                               .memory_kib = v["memory_kib"],
                               .passes = v["passes"],
                               .lanes = v["lanes"]};
  const size_t blocks = detail::argon2_block_count(in.memory_kib, in.lanes);
  detail::Argon2Memory memory(blocks);
  types::Bytes tag(v["tag_length"].get<size_t>());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(detail::argon2id_into(memory, in, tag), ARGON2_OK);
    EXPECT_EQ(types::to_hex(tag), v["tag"].get<std::string>()) << "round " << round;
  }
  // One block short: libargon2 must be refused the buffer rather than run past it.
  detail::Argon2Memory short_memory(blocks - 1);
  EXPECT_EQ(detail::argon2id_into(short_memory, in, tag), ARGON2_MEMORY_ALLOCATION_ERROR);
}

TEST(Argon2Vectors, PowShapeInTheHashersOwnMemory) {
  const auto v = testing::load_vectors("argon2id.json")["pow_shape"];
  const types::Bytes password = hex(v["password_hex"]), salt = hex(v["salt_hex"]);
  ASSERT_EQ(v["passes"].get<int>(), 1);
  ASSERT_EQ(v["lanes"].get<int>(), 1);
  for (auto network : types::kAllNetworks) {
    const PowParams params = PowParams::for_network(network);
    SCOPED_TRACE(types::to_string(network));
    const auto expected = v["tags_by_memory_kib"].at(std::to_string(params.memory_kib)).get<std::string>();
    PowHasher hasher(params);
    EXPECT_EQ(types::to_hex(hasher.argon2id(password, salt)), expected);
    EXPECT_EQ(types::to_hex(hasher.argon2id(password, salt)), expected) << "second hash in the same memory";
  }
}

// libsodium's Argon2id (one lane) is an independent implementation of the same hash.
TEST(PowHasher, MatchesLibsodiumWhateverItHashedBefore) {
  ASSERT_GE(sodium_init(), 0);
  const PowParams devnet = PowParams::for_network(types::NetworkId::Devnet);
  PowHasher shared(devnet);
  struct Case {
    size_t preimage_len;
    uint64_t nonce;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {80, 0}, {80, 1}, {80, kMax}, {300, 0x0102030405060708}, {80, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.preimage_len) + "/" + std::to_string(c.nonce));
    types::Bytes pre(c.preimage_len);
    for (size_t i = 0; i < pre.size(); ++i) pre[i] = static_cast<uint8_t>(i * 13 + 1);
    const Digest salt = hash_multi("quintaros:tavrohash:salt:v2", {pre});
    types::Bytes password = pre;
    for (int i = 0; i < 8; ++i) password.push_back(static_cast<uint8_t>(c.nonce >> (8 * i)));
    PowHash expected;
    ASSERT_EQ(crypto_pwhash_argon2id(expected.data(), expected.size(), reinterpret_cast<const char*>(password.data()),
                                     password.size(), salt.data(), devnet.passes, devnet.memory_kib * size_t{1024},
                                     crypto_pwhash_ALG_ARGON2ID13),
              0);
    EXPECT_EQ(shared.hash(pre, c.nonce), expected);
    EXPECT_EQ(PowHasher(devnet).hash(pre, c.nonce), expected);
  }
}

TEST(PowHasherDeathTest, RefusedParametersStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const PowParams refused[] = {
      {7, 1, 1},                          // below 8 blocks
      {15, 1, 2},                         // below 8 blocks per lane
      {8, 0, 1},                          // no pass
      {8, 1, 0},                          // no lane
      {UINT32_MAX, 1, uint32_t{1} << 24}  // too many lanes: refused before any allocation
  };
  for (const auto& p : refused) {
    SCOPED_TRACE(fmt::format("m={} t={} p={}", p.memory_kib, p.passes, p.lanes));
    EXPECT_DEATH(PowHasher{p}, "pow parameters are compile-time constants and always valid");
  }
  // The smallest accepted shapes build and hash.
  for (const PowParams& p : {PowParams{8, 1, 1}, PowParams{16, 2, 2}}) {
    PowHasher h(p);
    (void)h.hash({}, 0);
  }
  PowHasher h(kTiny);
  const uint8_t short_salt[7] = {};
  EXPECT_DEATH((void)h.argon2id({}, short_salt), "argon2 parameters are valid and the buffer is correctly sized");
}

// Searches over kTiny hashes, with the expected outcome worked out from hashes computed
// beforehand by a separate hasher.
class PowSearch : public ::testing::Test {
 protected:
  // Counts the calls of a stop callback, and the threads it was called from.
  struct StopProbe {
    std::mutex mutex;
    size_t calls = 0;
    size_t answer_true_from = 1;  // call number from which it answers true
    std::set<std::thread::id> threads;
    std::chrono::milliseconds delay{0};

    StopFn fn() {
      return [this] {
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        return ++calls >= answer_true_from;
      };
    }
  };

  static std::vector<uint64_t> window_difficulties(const types::Bytes& pre, uint64_t start, size_t count) {
    PowHasher hasher(kTiny);
    std::vector<uint64_t> out;
    for (size_t j = 0; j < count; ++j) out.push_back(max_difficulty(hasher.hash(pre, start + j)));
    return out;
  }

  static PowHash hash_at(const types::Bytes& pre, uint64_t nonce) { return PowHasher(kTiny).hash(pre, nonce); }

  // A pre-image whose window [start, start + count) has exactly one hash meeting the
  // largest difficulty any of them meets, at an offset below `within`; returns it, that
  // offset and that difficulty.
  struct Unique {
    types::Bytes pre;
    size_t offset;
    uint64_t difficulty;
  };
  static Unique unique_solver(uint64_t start, size_t count, size_t within = SIZE_MAX) {
    for (uint16_t tweak = 0;; ++tweak) {
      types::Bytes pre = {0x51, 0x55, static_cast<uint8_t>(tweak), static_cast<uint8_t>(tweak >> 8)};
      auto d = window_difficulties(pre, start, count);
      auto best = std::max_element(d.begin(), d.end());
      if (*best >= 2 && std::count(d.begin(), d.end(), *best) == 1 && static_cast<size_t>(best - d.begin()) < within)
        return {pre, static_cast<size_t>(best - d.begin()), *best};
    }
  }
};

struct StrideCase {
  const char* name;
  size_t threads;
  uint64_t start;
};
const StrideCase kStrideCases[] = {
    {"counted", 0, 0},
    {"one thread", 1, kMax - 3},
    {"two threads", 2, 0},
    {"three threads across the wrap", 3, kMax - 10},
    {"five threads", 5, 0x8000000000000000},
    {"eight threads", 8, kMax},
};

// With stop answering true at once, each worker gets exactly its first batch of 8, so the
// search covers [start, start + 8n) and must find the one solution in it, on the worker
// whose stride reaches it.
TEST_F(PowSearch, StopAtOnceCoversOneBatchPerWorker) {
  for (const auto& c : kStrideCases) {
    SCOPED_TRACE(c.name);
    const size_t n = std::max<size_t>(c.threads, 1);
    const auto u = unique_solver(c.start, 8 * n);
    StopProbe probe;
    std::atomic<uint64_t> counter{0};
    const auto found = mine_parallel(u.pre, u.difficulty, c.start, kTiny, c.threads, probe.fn(), &counter);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->nonce, c.start + u.offset);
    EXPECT_EQ(found->hash, hash_at(u.pre, c.start + u.offset));
    // The solving worker stops at its solution; every other worker hashes its full batch.
    EXPECT_EQ(counter.load(), 8 * (n - 1) + u.offset / n + 1);
    EXPECT_LE(probe.calls, n - 1);
  }
}

TEST_F(PowSearch, StopAtOnceWithoutSolutionCallsStopFromEveryWorker) {
  for (const auto& c : kStrideCases) {
    SCOPED_TRACE(c.name);
    const size_t n = std::max<size_t>(c.threads, 1);
    const types::Bytes pre = {0xab};
    const auto d = window_difficulties(pre, c.start, 8 * n);
    const uint64_t unmet = *std::max_element(d.begin(), d.end()) + 1;
    StopProbe probe;
    std::atomic<uint64_t> counter{0};
    EXPECT_FALSE(mine_parallel(pre, unmet, c.start, kTiny, c.threads, probe.fn(), &counter).has_value());
    EXPECT_EQ(counter.load(), 8 * n);
    EXPECT_EQ(probe.calls, n);
    EXPECT_EQ(probe.threads.size(), n);
    EXPECT_EQ(probe.threads.count(std::this_thread::get_id()), c.threads <= 1 ? 1u : 0u);
  }
}

TEST_F(PowSearch, CountedStopsOnlyAfterEachEighthMiss) {
  const types::Bytes pre = {0xcd};
  const uint64_t start = kMax - 12;  // the search wraps within the window
  const auto d = window_difficulties(pre, start, 24);
  const uint64_t unmet = *std::max_element(d.begin(), d.end()) + 1;
  for (size_t stop_on_call : {1, 2, 3}) {
    SCOPED_TRACE(stop_on_call);
    StopProbe probe;
    probe.answer_true_from = stop_on_call;
    std::atomic<uint64_t> counter{0};
    EXPECT_FALSE(mine_counted(pre, unmet, start, kTiny, probe.fn(), &counter).has_value());
    EXPECT_EQ(counter.load(), 8 * stop_on_call);
    EXPECT_EQ(probe.calls, stop_on_call);
  }
}

// The interruptible search asks after every miss and ends at the first true answer, also
// across the wrap.
TEST_F(PowSearch, InterruptibleStopsAtTheMissItWasAskedAt) {
  const types::Bytes pre = {0xcd};
  const uint64_t start = kMax - 2;
  const auto d = window_difficulties(pre, start, 6);
  const uint64_t unmet = *std::max_element(d.begin(), d.end()) + 1;
  for (size_t stop_on_call : {1, 2, 5}) {
    SCOPED_TRACE(stop_on_call);
    StopProbe probe;
    probe.answer_true_from = stop_on_call;
    EXPECT_FALSE(mine_interruptible(pre, unmet, start, kTiny, probe.fn()).has_value());
    EXPECT_EQ(probe.calls, stop_on_call);
    EXPECT_EQ(probe.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

// With a stop that never answers true, the single-thread searches return the first nonce
// meeting d. The window's best hash is placed at various offsets, so the counted search
// consults stop floor(offset / 8) times and the interruptible one once per miss.
TEST_F(PowSearch, SingleThreadSearchesReturnTheFirstSolution) {
  for (uint64_t start : {uint64_t{0}, uint64_t{1000}, kMax - 5, kMax}) {
    SCOPED_TRACE(start);
    const auto u = unique_solver(start, 24);
    StopProbe probe;
    probe.answer_true_from = std::numeric_limits<size_t>::max();
    std::atomic<uint64_t> counter{0};
    const auto counted = mine_counted(u.pre, u.difficulty, start, kTiny, probe.fn(), &counter);
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(counted->nonce, start + u.offset);
    EXPECT_EQ(counted->hash, hash_at(u.pre, start + u.offset));
    EXPECT_EQ(counter.load(), u.offset + 1);
    EXPECT_EQ(probe.calls, u.offset / 8);

    StopProbe every_miss;
    every_miss.answer_true_from = std::numeric_limits<size_t>::max();
    EXPECT_EQ(mine_interruptible(u.pre, u.difficulty, start, kTiny, every_miss.fn()), counted);
    EXPECT_EQ(every_miss.calls, u.offset);
    // No counter given: the same search, nothing to count into.
    EXPECT_EQ(mine_counted(u.pre, u.difficulty, start, kTiny, probe.fn()), counted);
  }
}

// Difficulty 0 and 1 are met by the first hash: each worker hashes once, and the winner
// is one of the first n nonces.
TEST_F(PowSearch, TrivialDifficultyHashesOncePerWorker) {
  const types::Bytes pre = {0x01, 0x02};
  for (uint64_t difficulty : {0, 1})
    for (const auto& c : kStrideCases) {
      SCOPED_TRACE(fmt::format("{} d={}", c.name, difficulty));
      const size_t n = std::max<size_t>(c.threads, 1);
      StopProbe probe;
      std::atomic<uint64_t> counter{0};
      const auto found = mine_parallel(pre, difficulty, c.start, kTiny, c.threads, probe.fn(), &counter);
      ASSERT_TRUE(found.has_value());
      EXPECT_LT(found->nonce - c.start, n);  // modulo 2^64
      EXPECT_EQ(found->hash, hash_at(pre, found->nonce));
      EXPECT_EQ(counter.load(), n);
      EXPECT_EQ(probe.calls, 0u);
      if (c.threads <= 1) {
        EXPECT_EQ(found->nonce, c.start);
        EXPECT_EQ(mine_interruptible(pre, difficulty, c.start, kTiny, probe.fn()), found);
      }
    }
}

// The workers that did not solve end through the found flag: nothing else meets d for
// many batches past the solution, and stop, slowed so the winner claims first, answers
// true only from its kNet-th call, a net that a search ignoring the flag falls into.
TEST_F(PowSearch, OtherWorkersEndThroughTheFoundFlag) {
  constexpr size_t kThreads = 3, kNet = 30, kBatches = kNet / kThreads + 2;
  const uint64_t start = kMax - 40;
  const auto u = unique_solver(start, 8 * kThreads * kBatches, 8 * kThreads);
  StopProbe probe;
  probe.answer_true_from = kNet;
  probe.delay = std::chrono::milliseconds(2);
  std::atomic<uint64_t> counter{0};
  const auto found = mine_parallel(u.pre, u.difficulty, start, kTiny, kThreads, probe.fn(), &counter);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->nonce, start + u.offset);
  EXPECT_LT(probe.calls, kNet);
}

}  // namespace
}  // namespace quintaros::crypto::pow
