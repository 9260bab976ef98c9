#include "crypto/rangeproof_batch.h"

#include <atomic>
#include <bit>
#include <optional>
#include <string_view>
#include <vector>

#include "crypto/detail/batch_msm.h"
#include "crypto/detail/parallel.h"
#include "crypto/detail/rangeproof_internal.h"
#include "crypto/generators.h"
#include "crypto/msm.h"
#include "crypto/prover_rng.h"
#include "crypto/rangeproof_generators.h"

namespace quintaros::crypto::rangeproof {

namespace {

using detail::VerificationTerms;
constexpr size_t kFixed = VerificationTerms::kFixed;
constexpr size_t kDyn = VerificationTerms::kDyn;
constexpr std::string_view kTranscriptLabel = "quintaros:rangeproof:v2";

// Proofs per worker below which another thread does not pay.
constexpr size_t kMinPerWorker = 4;
// Terms from which the buckets over affine points beat msm_vartime.
constexpr size_t kBucketsFrom = 160;

// The weighted terms of a run of proofs: the shared generators' scalars summed, each
// proof's own points with theirs. The weight r of a proof multiplies its whole
// equation; c, as in the single check, joins the proof's two checks into one.
class Accumulator {
 public:
  std::array<Scalar, kFixed> fixed{};
  std::vector<Scalar> dyn;
  std::vector<Point> dyn_points;

  // False when a proof is malformed (its single check fails too).
  bool add_run(std::span<const BatchItem> items, std::span<const uint8_t> context, std::span<const uint8_t> rnd) {
    constexpr size_t n = kBits;
    constexpr size_t rounds = 6;
    std::vector<detail::ProofReading> readings;
    readings.reserve(items.size());
    // Every proof's transcript starts from the same state: made once, copied.
    Transcript base(kTranscriptLabel);
    base.append_message("ctx", context);
    for (const BatchItem& item : items) {
      if (!item.commitment) return false;
      Transcript t = base;
      auto r = detail::read_proof(t, item.proof, *item.commitment, item.commitment_point);
      if (!r) return false;
      readings.push_back(std::move(*r));
    }
    // One inversion for the whole run: per proof u_0..u_5, y and y - 1 (for the sum of
    // the powers of y; y = 1 is left out and summed directly).
    constexpr size_t kInv = rounds + 2;
    std::vector<Scalar> inv(kInv * readings.size());
    const Scalar one = Scalar::one();
    for (size_t p = 0; p < readings.size(); ++p) {
      const auto& r = readings[p];
      for (size_t j = 0; j < rounds; ++j) {
        if (r.u[j].is_zero()) return false;
        inv[kInv * p + j] = r.u[j];
      }
      if (r.y.is_zero()) return false;
      inv[kInv * p + rounds] = r.y;
      const Scalar y_minus_1 = r.y - one;
      inv[kInv * p + rounds + 1] = y_minus_1.is_zero() ? one : y_minus_1;
    }
    Scalar::batch_invert(inv);

    dyn.reserve(dyn.size() + kDyn * readings.size());
    dyn_points.reserve(dyn_points.size() + kDyn * readings.size());
    const Scalar two_64_minus_1 = Scalar::from_u64(UINT64_MAX);
    for (size_t p = 0; p < readings.size(); ++p) {
      const auto& rd = readings[p];
      const Scalar r = Scalar::from_wide(std::span<const uint8_t, 64>(rnd.data() + 128 * p, 64));
      const Scalar c = Scalar::from_wide(std::span<const uint8_t, 64>(rnd.data() + 128 * p + 64, 64));
      const Scalar* u_inv = &inv[kInv * p];
      const Scalar& y_inv = inv[kInv * p + rounds];

      Scalar all_inv = u_inv[0];
      std::array<Scalar, rounds> u_sq, u_inv_sq;
      for (size_t j = 0; j < rounds; ++j) {
        if (j > 0) all_inv *= u_inv[j];
        u_sq[j] = rd.u[j] * rd.u[j];
        u_inv_sq[j] = u_inv[j] * u_inv[j];
      }
      // The folded generators' weights s_i enter only as r·a·s_i and r·b·s_i: both
      // follow the recurrence of s_i itself, from their own first terms.
      std::array<Scalar, n> sa, sb;
      sa[0] = r * rd.a * all_inv;
      sb[0] = r * rd.b * all_inv;
      for (size_t i = 1; i < n; ++i) {
        const size_t lg_i = static_cast<size_t>(std::bit_width(i) - 1);
        const Scalar& u2 = u_sq[rounds - 1 - lg_i];
        sa[i] = sa[i - (size_t{1} << lg_i)] * u2;
        sb[i] = sb[i - (size_t{1} << lg_i)] * u2;
      }

      // <1, y^n> = (y^64 - 1) / (y - 1).
      Scalar sum_y;
      if ((rd.y - one).is_zero()) {
        sum_y = Scalar::from_u64(n);
      } else {
        Scalar y64 = rd.y;
        for (int k = 0; k < 6; ++k) y64 *= y64;
        sum_y = (y64 - one) * inv[kInv * p + rounds + 1];
      }
      const Scalar& z = rd.z;
      const Scalar zz = z * z;
      const Scalar delta = (z - zz) * sum_y - zz * z * two_64_minus_1;
      const Scalar rc = r * c;

      fixed[0] += r * (rd.w * (rd.t_x - rd.a * rd.b)) + rc * (delta - rd.t_x);
      fixed[1] -= r * rd.e_blinding + rc * rd.t_x_blinding;
      const Scalar rz = r * z;
      g_const_ -= rz;
      h_const_ += rz;
      for (size_t i = 0; i < n; ++i) fixed[2 + i] -= sa[i];
      // H_i: y^-i·(r·z²·2^i - r·b·s_(n-1-i)).
      Scalar y_pow = one, rzz2 = r * zz;
      for (size_t i = 0; i < n; ++i) {
        fixed[2 + n + i] += y_pow * (rzz2 - sb[n - 1 - i]);
        y_pow *= y_inv;
        rzz2 += rzz2;
      }

      const Scalar rcx = rc * rd.x;
      dyn.push_back(r);
      dyn.push_back(r * rd.x);
      dyn.push_back(rcx);
      dyn.push_back(rcx * rd.x);
      for (size_t j = 0; j < rounds; ++j) dyn.push_back(r * u_sq[j]);
      for (size_t j = 0; j < rounds; ++j) dyn.push_back(r * u_inv_sq[j]);
      dyn.push_back(rc * zz);
      dyn_points.insert(dyn_points.end(), rd.dyn_points.begin(), rd.dyn_points.end());
    }
    return true;
  }

  // Adds the constants every G_i and H_i share into the fixed scalars.
  void finish() {
    for (size_t i = 0; i < kBits; ++i) {
      fixed[2 + i] += g_const_;
      fixed[2 + kBits + i] += h_const_;
    }
    g_const_ = h_const_ = Scalar::zero();
  }

 private:
  Scalar g_const_, h_const_;
};

}  // namespace

bool verify_batch(std::span<const BatchItem> items, std::span<const uint8_t> context, unsigned workers) {
  const size_t n = items.size();
  if (n == 0) return true;
  std::vector<uint8_t> rnd(128 * n);
  if (!prover_random(rnd)) return false;

  const size_t chunks = crypto::detail::chunk_count(n, workers, kMinPerWorker);
  std::vector<Accumulator> acc(chunks);
  std::vector<Point> partial(chunks);
  std::atomic<bool> ok{true};
  crypto::detail::parallel_chunks(n, chunks, [&](size_t c, size_t begin, size_t end) {
    if (!acc[c].add_run(items.subspan(begin, end - begin), context, std::span(rnd).subspan(128 * begin))) {
      ok = false;
      return;
    }
    acc[c].finish();
    partial[c] = acc[c].dyn.size() < kBucketsFrom ? msm_vartime(acc[c].dyn, acc[c].dyn_points)
                                                  : crypto::detail::batch_msm_vartime(acc[c].dyn, acc[c].dyn_points);
  });
  if (!ok) return false;

  std::array<Scalar, kFixed> fixed = acc[0].fixed;
  for (size_t c = 1; c < chunks; ++c) {
    for (size_t k = 0; k < kFixed; ++k) fixed[k] += acc[c].fixed[k];
  }
  Point sum = bp_gens().verifier_msm.msm_vartime(fixed, {}, {});
  for (const Point& p : partial) sum += p;
  return sum.is_identity();
}

bool verify_batch_with(std::span<const BatchItem> items, std::span<const uint8_t> context,
                       const schnorr::Batch& sigs, unsigned workers) {
  if (workers > 1) return verify_batch(items, context, workers) && sigs.verify(workers);
  Accumulator acc;
  if (!items.empty()) {
    std::vector<uint8_t> rnd(128 * items.size());
    if (!prover_random(rnd) || !acc.add_run(items, context, rnd)) return false;
    acc.finish();
  }
  // B and H are the first two fixed generators.
  if (!sigs.empty() && !sigs.append_terms(acc.fixed[0], acc.fixed[1], acc.dyn, acc.dyn_points)) return false;
  const size_t fixed = items.empty() ? 2 : kFixed;
  Point sum = bp_gens().verifier_msm.msm_vartime(std::span(acc.fixed).first(fixed), {}, {});
  sum += acc.dyn.size() < kBucketsFrom ? msm_vartime(acc.dyn, acc.dyn_points)
                                       : crypto::detail::batch_msm_vartime(acc.dyn, acc.dyn_points);
  return sum.is_identity();
}

}  // namespace quintaros::crypto::rangeproof
