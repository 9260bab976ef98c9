// Proof-of-work verdicts: the Argon2id check of a block, computed ahead (possibly on many
// threads, without the node-state lock) and handed to block application, which trusts a
// verdict only for the exact block hash and parameters it was made for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "consensus/block_header.h"
#include "crypto/pow.h"
#include "types/hash256.h"

namespace quintaros::consensus {

struct PowVerdict {
  enum class Verdict : uint8_t { Invalid = 0, Valid = 1, Unknown = 2 };

  types::Hash256 block_hash{};
  crypto::pow::PowParams params{};
  Verdict verdict = Verdict::Unknown;

  // Hashes the header's pre-image and nonce with `hasher` and tests its difficulty.
  static PowVerdict compute_with(crypto::pow::PowHasher& hasher, const BlockHeader& header);

  // Whether this verdict speaks for `header` under `expected` parameters. Only then may
  // block application use it instead of hashing again.
  bool applies_to(const BlockHeader& header, const crypto::pow::PowParams& expected) const {
    return verdict != Verdict::Unknown && params == expected && block_hash == header.hash();
  }

  bool operator==(const PowVerdict&) const = default;
};

// Whether the header's Argon2id hash meets its difficulty.
bool header_pow_is_valid(const BlockHeader& header, const crypto::pow::PowParams& params);

// Checks the linked prefix of `headers` (each one height above the previous and pointing
// to its hash) on up to `thread_limit` workers (0 counts as 1), each with its own hasher.
// Stops past the lowest invalid header: the result holds one verdict per header of the
// prefix up to and including that one, so it may be shorter than the input. Each worker
// calls `stop` before it takes the next header and ends when it answers true (so it
// must be safe to call concurrently); a stopped check returns the verdicts of the
// headers checked from the first one on without a gap (possibly none), never an Unknown
// one. Every worker has ended when it returns; workers that cannot be started leave the
// work to those that could, or to the calling thread. Safe to call from any thread;
// holds no lock.
std::vector<PowVerdict> precheck_pow_headers(std::span<const BlockHeader> headers,
                                             const crypto::pow::PowParams& params, size_t thread_limit,
                                             const crypto::pow::StopFn& stop);

}  // namespace quintaros::consensus
