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
#include "crypto/schnorr_batch.h"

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

// verify_batch(items, context) && sigs.verify(), on one thread in one multiplication: the
// signatures' equations, under their own weights, join the proofs' sum, so both share
// its buckets and B and H take one term for all. With more than one worker the two are
// checked apart, each over the workers. A false verdict says only that some item fails.
bool verify_batch_with(std::span<const BatchItem> items, std::span<const uint8_t> context,
                       const schnorr::Batch& sigs, unsigned workers = 1);

}  // namespace quintaros::crypto::rangeproof
