/*
 * Searches for a nonce whose Argon2id hash, read as a big-endian number, is small enough for the
 * difficulty. A hasher owns the large work memory and reuses it for each nonce, so a search
 * allocates it once per thread. The three search loops share the hash and the difficulty test, and
 * differ in threading, counting and how often they ask whether to stop. Hashing writes to the
 * hasher's buffers, so one hasher must not be used by two threads at once.
 */
#include "crypto/pow.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include "crypto/detail/argon2_fill.h"
#include "crypto/hash.h"
#include "types/bytes.h"
#include "types/fatal.h"
#include "types/processors.h"

namespace quintaros::crypto::pow {
namespace {

constexpr std::string_view kSaltTag = "quintaros:tavrohash:salt:v2";
constexpr std::string_view kBadParams = "pow parameters are compile-time constants and always valid";
constexpr std::string_view kBadCall = "argon2 parameters are valid and the buffer is correctly sized";
constexpr uint64_t kBatch = 8;

// The Argon2 rules, checked before the memory is sized from them.
const PowParams& checked(const PowParams& p) {
  // Argon2 needs at least 8 blocks of 1 KiB per lane: 64 KiB allows up to 8 lanes.
  const bool ok = p.memory_kib >= 8 && p.lanes >= 1 && p.lanes < (uint32_t{1} << 24) &&
                  p.memory_kib / 8 >= p.lanes && p.passes >= 1;
  if (!ok) quintaros::types::fatal(kBadParams);
  return p;
}

__extension__ typedef unsigned __int128 U128;

}  // namespace

PowHasher::PowHasher(const PowParams& params)
    : params_(checked(params)), memory_(detail::argon2_block_count(params.memory_kib, params.lanes)) {}

PowHash PowHasher::argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt) {
  PowHash tag;
  const detail::Argon2Input in{.password = password,
                               .salt = salt,
                               .secret = {},
                               .associated_data = {},
                               .memory_kib = params_.memory_kib,
                               .passes = params_.passes,
                               .lanes = params_.lanes};
  // The parameters were checked at construction, so a refusal here is a programming error and not
  // a result to return.
  if (!detail::argon2id_fill(memory_, in, tag)) quintaros::types::fatal(kBadCall);
  return tag;
}

// The password is the preimage followed by the nonce as 8 little-endian bytes, while the salt
// depends on the preimage alone. password_ is a member so that its capacity is reused from one
// nonce to the next.
PowHash PowHasher::hash(std::span<const uint8_t> preimage, uint64_t nonce) {
  const auto salt = pow_salt(preimage);
  const auto n = types::le64(nonce);
  password_.assign(preimage.begin(), preimage.end());
  password_.insert(password_.end(), n.begin(), n.end());
  return argon2id(password_, salt);
}

std::array<uint8_t, 16> pow_salt(std::span<const uint8_t> preimage) {
  const Digest d = hash_multi(kSaltTag, {preimage});
  std::array<uint8_t, 16> salt;
  std::copy_n(d.begin(), salt.size(), salt.begin());
  return salt;
}

// True when hash · difficulty is below 2^256. Difficulty 1 accepts every hash, and 2 needs the top
// bit clear; in general about one hash in `difficulty` passes. Multiplying avoids a 256-bit
// division.
bool meets_difficulty(const PowHash& hash, uint64_t difficulty) {
  // h * d over 64-bit limbs from the least significant; what carries out of the top limb
  // is the part of the product at or above 2^256.
  U128 carry = 0;
  for (int limb = 3; limb >= 0; --limb) {
    uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | hash[static_cast<size_t>(limb * 8 + i)];
    // Cannot overflow: (2^64 - 1)^2 + (2^64 - 1) is below 2^128.
    carry = static_cast<U128>(word) * difficulty + (carry >> 64);
  }
  return (carry >> 64) == 0;
}

// Asks stop only after each run of 8 misses, so at least 8 nonces are tried before giving up, and
// a solution found in the run is returned without asking.
std::optional<PowSolution> mine_counted(std::span<const uint8_t> preimage, uint64_t difficulty, uint64_t start,
                                        const PowParams& params, const StopFn& stop,
                                        std::atomic<uint64_t>* counter) {
  PowHasher hasher(params);
  uint64_t nonce = start;
  uint64_t misses = 0;
  for (;;) {
    const PowHash h = hasher.hash(preimage, nonce);
    // Relaxed is enough: the counter is a tally and no other data is published through it.
    if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
    if (difficulty == 0 || meets_difficulty(h, difficulty)) return PowSolution{nonce, h};
    if (++misses == kBatch) {
      misses = 0;
      if (stop()) return std::nullopt;
    }
    ++nonce;  // unsigned: wraps from 2^64 - 1 to 0
  }
}

// Worker i tries start + i, then steps by the thread count. With 4 threads and start 100, worker 1
// tries 101, 105, 109, so workers do not repeat each other's nonces before the range wraps. The
// result is whichever solution is claimed first, not necessarily the lowest nonce. Workers call
// stop concurrently, so it must allow that.
std::optional<PowSolution> mine_parallel(std::span<const uint8_t> preimage, uint64_t difficulty, uint64_t start,
                                         const PowParams& params, size_t threads, const StopFn& stop,
                                         std::atomic<uint64_t>* counter) {
  if (threads <= 1) return mine_counted(preimage, difficulty, start, params, stop, counter);

  std::atomic<bool> found{false};
  std::mutex slot_mutex;
  std::optional<PowSolution> slot;
  const uint64_t stride = static_cast<uint64_t>(threads);

  auto claim = [&](uint64_t nonce, const PowHash& h) {
    // Only the exchange that turns the flag from false to true stores its solution.
    if (!found.exchange(true, std::memory_order_acq_rel)) {
      std::lock_guard lock(slot_mutex);
      slot = PowSolution{nonce, h};
    }
  };

  auto worker = [&](uint64_t index) {
    // One hasher per worker, so total memory grows with the thread count.
    PowHasher hasher(params);
    uint64_t nonce = start + index;
    for (;;) {
      for (uint64_t k = 0; k < kBatch; ++k) {
        const PowHash h = hasher.hash(preimage, nonce);
        if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
        if (difficulty == 0 || meets_difficulty(h, difficulty)) {
          claim(nonce, h);
          return;
        }
        nonce += stride;
      }
      // Looked at once per batch, so other workers may finish up to 8 more hashes after a solution
      // is claimed.
      if (found.load(std::memory_order_acquire)) return;
      if (stop()) return;
    }
  };

  {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    try {
      for (size_t i = 0; i < threads; ++i) pool.emplace_back(worker, static_cast<uint64_t>(i));
    } catch (const std::system_error&) {
      // The workers already started would search on with references into this frame.
      quintaros::types::fatal("could not start a proof-of-work worker thread");
    }
  }  // joins every worker
  // Read without the lock, since every worker has been joined. A solution claimed before the stop
  // took effect is still returned.
  return slot;
}

// Asks stop after every miss, for the quickest response to cancellation; the start nonce is hashed
// even if stop is already true.
std::optional<PowSolution> mine_interruptible(std::span<const uint8_t> preimage, uint64_t difficulty, uint64_t start,
                                              const PowParams& params, const StopFn& stop) {
  PowHasher hasher(params);
  for (uint64_t nonce = start;; ++nonce) {
    const PowHash h = hasher.hash(preimage, nonce);
    if (difficulty == 0 || meets_difficulty(h, difficulty)) return PowSolution{nonce, h};
    if (stop()) return std::nullopt;
  }
}

size_t default_threads() { return types::worker_count(); }

}  // namespace quintaros::crypto::pow
