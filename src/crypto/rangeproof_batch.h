// Many range proofs checked in one multiscalar multiplication.
//
// Each proof's check is one equation over the shared generators B, H, G_0..G_63,
// H_0..H_63 and its own 17 points (rangeproof::detail::VerificationTerms). The batch
// adds the equations under random weights drawn for each verification from the
// thread's generator, so the shared generators appear once however many proofs there
// are. A batch of valid proofs is always accepted; one that holds where a single check
// fails would need the weights in advance (probability about 2^-252 otherwise). A false
// verdict says only that some proof fails: rangeproof::verify, item by item, tells which.
//
// Pure function; safe on any thread. The work is split over up to `workers` threads,
// all joined before it returns.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/commit.h"

namespace quintaros::crypto::rangeproof {

struct BatchItem {
  std::span<const uint8_t> proof;
  const Commitment* commitment = nullptr;
  // The commitment decoded, when the caller has decoded it already (it must be the
  // decoding of *commitment); otherwise the batch decodes it.
  const Point* commitment_point = nullptr;
};

// True only when every proof is valid for its commitment under `context` (an empty
// batch is). Malformed proofs give false, as rangeproof::verify does.
bool verify_batch(std::span<const BatchItem> items, std::span<const uint8_t> context, unsigned workers = 1);

}  // namespace quintaros::crypto::rangeproof
