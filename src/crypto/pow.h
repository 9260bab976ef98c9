// The memory-hard proof of work: Argon2id over a block's pre-image and an 8-byte nonce.
//
//   PowHasher hasher(PowParams::for_network(NetworkId::Devnet));
//   PowHash h = hasher.hash(preimage, nonce);
//   bool ok = meets_difficulty(h, difficulty);
//
// Hash of pre-image P and nonce n: Argon2id (version 0x13, 32-byte tag, no secret key,
// no associated data) with password P || le64(n) and salt the first 16 bytes of
// hash_multi("quintaros:tavrohash:salt:v2", [P]). The salt depends on P only.
//
// Threads: a PowHasher belongs to one thread at a time (hash() overwrites its working
// memory). The searches build their own hashers; mine_parallel starts its workers and
// joins them all before it returns, so nothing it shares outlives the call.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "crypto/detail/pow_argon2.h"
#include "types/network_id.h"

namespace quintaros::crypto::pow {

using PowHash = std::array<uint8_t, 32>;

// Argon2 cost parameters.
struct PowParams {
  uint32_t memory_kib = 0;  // m, in 1 KiB blocks
  uint32_t passes = 0;      // t
  uint32_t lanes = 0;       // p

  // 32768, 8192 and 1024 KiB for mainnet, testnet and devnet; one pass, one lane.
  static constexpr PowParams for_network(types::NetworkId network);

  friend bool operator==(const PowParams&, const PowParams&) = default;
};

inline constexpr uint16_t kPowMemoryKibByNetwork[] = {32768, 8192, 1024};

constexpr PowParams PowParams::for_network(types::NetworkId network) {
  return PowParams{kPowMemoryKibByNetwork[types::index(network)], 1, 1};
}

// One proof-of-work hashing context: the parameters and m' = floor(m / 4p) * 4p zeroed
// 1024-byte blocks, 64-byte aligned, allocated once and reused by every hash.
// Move-only; never shared between threads.
class PowHasher {
 public:
  // Stops the program with "pow parameters are compile-time constants and always valid"
  // unless memory_kib >= 8, memory_kib >= 8 * lanes, passes >= 1 and 1 <= lanes < 2^24.
  explicit PowHasher(const PowParams& params);

  PowHasher(PowHasher&&) noexcept = default;
  PowHasher& operator=(PowHasher&&) noexcept = default;
  PowHasher(const PowHasher&) = delete;
  PowHasher& operator=(const PowHasher&) = delete;

  // The proof-of-work hash of `preimage` and `nonce`. Allocation-free once the hasher's
  // password buffer has grown to the pre-image length. Stops the program with "argon2
  // parameters are valid and the buffer is correctly sized" if the fill refuses the call
  // (a pre-image of 2^32 - 8 bytes or more).
  PowHash hash(std::span<const uint8_t> preimage, uint64_t nonce);

  // The bare Argon2id tag of this hasher's parameters over `password` and `salt` (no
  // secret key, no associated data), computed in the hasher's own memory by the fill of
  // detail/argon2_fill.h, which is for public inputs only; hash() is this with the derived
  // password and salt. Same failure as hash(); a salt needs 8+ bytes.
  PowHash argon2id(std::span<const uint8_t> password, std::span<const uint8_t> salt);

  const PowParams& params() const { return params_; }

 private:
  PowParams params_;
  detail::Argon2Memory memory_;
  std::vector<uint8_t> password_;  // P || le64(n), reused so the hot path does not allocate
};

// The salt of every hash of `preimage`: the first 16 bytes of its tagged hash.
std::array<uint8_t, 16> pow_salt(std::span<const uint8_t> preimage);

// Whether `hash`, read as a 256-bit big-endian integer h, meets `difficulty` d:
// h * d < 2^256. Every hash meets difficulty 0 and 1.
bool meets_difficulty(const PowHash& hash, uint64_t difficulty);

struct PowSolution {
  uint64_t nonce = 0;
  PowHash hash{};
  friend bool operator==(const PowSolution&, const PowSolution&) = default;
};

// Answers true when the search must end. mine_parallel calls it from every worker, at
// the same time, so it must be safe to call concurrently.
using StopFn = std::function<bool()>;

// The stop of a search that runs until it finds a solution.
inline bool never_stop() { return false; }

// Single-thread search from `start` upwards (wrapping after 2^64 - 1) in the calling
// thread. Adds one to *counter (when given) per hash computed. Difficulty 0 hashes `start`
// once and returns it. Otherwise `stop` is called after every 8th consecutive miss, never
// before a hash was tested; absent when it answered true.
std::optional<PowSolution> mine_counted(std::span<const uint8_t> preimage, uint64_t difficulty, uint64_t start,
                                        const PowParams& params, const StopFn& stop,
                                        std::atomic<uint64_t>* counter = nullptr);

// Search over `threads` workers; 0 or 1 is mine_counted in the calling thread. Worker i
// tests start + i, start + i + n, ... (mod 2^64) in batches of 8; after each batch it ends
// if another worker has found a solution, else it calls `stop` and ends if it answered
// true. The first worker to claim a solution wins; up to 7 more hashes per worker may be
// computed after it. Difficulty 0 or 1: each worker hashes once and one of them wins.
// Returns after every worker has ended; absent only when every worker ended through stop.
std::optional<PowSolution> mine_parallel(std::span<const uint8_t> preimage, uint64_t difficulty, uint64_t start,
                                         const PowParams& params, size_t threads, const StopFn& stop,
                                         std::atomic<uint64_t>* counter = nullptr);

// Single-thread search from `start` upwards (wrapping) in the calling thread until a
// hash meets `difficulty`; no counter. `stop` is called after every miss, so a search
// asked to stop ends within one hash. Difficulty 0 hashes `start` once and returns it.
// Absent only when stop answered true.
std::optional<PowSolution> mine_interruptible(std::span<const uint8_t> preimage, uint64_t difficulty, uint64_t start,
                                              const PowParams& params, const StopFn& stop);

// Online processors minus one, at least 1; 1 when the count cannot be read.
size_t default_threads();

}  // namespace quintaros::crypto::pow
