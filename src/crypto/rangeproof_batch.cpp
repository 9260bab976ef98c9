#include "crypto/rangeproof_batch.h"

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/detail/parallel.h"
#include "crypto/detail/rangeproof_internal.h"
#include "crypto/generators.h"
#include "crypto/msm.h"
#include "crypto/prover_rng.h"
#include "crypto/rangeproof_generators.h"

namespace quintaros::crypto::rangeproof {

namespace {

using internal::VerificationTerms;
constexpr size_t kFixed = VerificationTerms::kFixed;
constexpr size_t kDyn = VerificationTerms::kDyn;
constexpr std::string_view kTranscriptLabel = "quintaros:rangeproof:v2";

// Proofs per worker below which another thread does not pay.
constexpr size_t kMinPerWorker = 4;

}  // namespace

bool verify_batch(std::span<const BatchItem> items, std::span<const uint8_t> context, unsigned workers) {
  const size_t n = items.size();
  if (n == 0) return true;
  std::vector<uint8_t> rnd(64 * n);
  if (!prover_random(rnd)) return false;

  // Per worker: the terms of its proofs, weighted, with their share of the fixed scalars
  // and of the dynamic part of the multiplication.
  const size_t chunks = detail::chunk_count(n, workers, kMinPerWorker);
  std::vector<std::array<Scalar, kFixed>> fixed_sums(chunks);
  std::vector<Point> partial(chunks);
  std::atomic<bool> ok{true};
  detail::parallel_chunks(n, chunks, [&](size_t c, size_t begin, size_t end) {
    std::vector<Scalar> scalars;
    std::vector<Point> points;
    scalars.reserve(kDyn * (end - begin));
    points.reserve(kDyn * (end - begin));
    auto& fixed = fixed_sums[c];
    for (size_t i = begin; i < end; ++i) {
      if (!items[i].commitment) {
        ok = false;
        return;
      }
      Transcript t(kTranscriptLabel);
      t.append_message("ctx", context);
      const auto terms = internal::verification_terms(t, items[i].proof, *items[i].commitment);
      if (!terms) {
        ok = false;
        return;
      }
      const Scalar r = Scalar::from_wide(std::span<const uint8_t, 64>(rnd.data() + 64 * i, 64));
      for (size_t k = 0; k < kFixed; ++k) fixed[k] += r * terms->fixed[k];
      for (size_t k = 0; k < kDyn; ++k) {
        scalars.push_back(r * terms->dyn[k]);
        points.push_back(terms->dyn_points[k]);
      }
    }
    partial[c] = msm_vartime(scalars, points);
  });
  if (!ok) return false;

  std::array<Scalar, kFixed> fixed{};
  for (const auto& f : fixed_sums) {
    for (size_t k = 0; k < kFixed; ++k) fixed[k] += f[k];
  }
  Point sum = bp_gens().verifier_msm.msm_vartime(fixed, {}, {});
  for (const Point& p : partial) sum += p;
  return sum.is_identity();
}

}  // namespace quintaros::crypto::rangeproof
