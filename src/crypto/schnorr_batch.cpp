#include "crypto/schnorr_batch.h"

#include <atomic>
#include <optional>

#include "crypto/detail/batch_msm.h"
#include "crypto/detail/parallel.h"
#include "crypto/generators.h"
#include "crypto/msm.h"
#include "crypto/prover_rng.h"
#include "crypto/schnorr.h"

namespace quintaros::crypto::schnorr {

namespace {

// Below this many signatures a worker costs more than it saves.
constexpr size_t kMinPerWorker = 48;
// Terms from which the buckets over affine points beat msm_vartime.
constexpr size_t kBucketsFrom = 160;

// Weights of 128 bits: enough against a forger, and half the doublings of full scalars
// in the R terms. Bit 0 is forced so no item can drop out with a zero weight.
bool draw_weights(std::span<Scalar> out) {
  std::vector<uint8_t> rnd(16 * out.size());
  if (!prover_random(rnd)) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    std::array<uint8_t, 32> b{};
    std::copy_n(rnd.begin() + static_cast<std::ptrdiff_t>(16 * i), 16, b.begin());
    b[0] |= 1;
    out[i] = *Scalar::from_canonical(b);
  }
  return true;
}

}  // namespace

void Batch::add(const Point& P, const Point& G, std::span<const uint8_t> msg, const SchnorrSig& sig) {
  const Gen gen = classify_generator(G);
  items_.push_back(
      Item{P, gen == Gen::Other ? G : Point(), gen, false, {}, sig, std::vector<uint8_t>(msg.begin(), msg.end())});
}

void Batch::add_encoded(std::span<const uint8_t, 32> P, const Point& G, std::span<const uint8_t> msg,
                        const SchnorrSig& sig) {
  const Gen gen = classify_generator(G);
  Item item{Point(), gen == Gen::Other ? G : Point(), gen, true, {}, sig, std::vector<uint8_t>(msg.begin(), msg.end())};
  std::copy(P.begin(), P.end(), item.p_bytes.begin());
  items_.push_back(std::move(item));
}

Batch::Gen Batch::classify_generator(const Point& G) {
  if (&G == &generator_b() || G == generator_b()) return Gen::B;
  if (&G == &generator_h() || G == generator_h()) return Gen::H;
  return Gen::Other;
}

bool Batch::add_terms(size_t begin, size_t end, std::span<const Scalar> z, Scalar& b, Scalar& h,
                      std::vector<Scalar>& scalars, std::vector<Point>& points) const {
  // Per item P_i, R_i and, for another generator, G_i. The nonces, then the keys still
  // encoded, in one decoding batch.
  scalars.reserve(scalars.size() + 2 * (end - begin));
  points.reserve(points.size() + 2 * (end - begin));
  std::vector<std::array<uint8_t, 32>> encodings(end - begin);
  std::vector<size_t> key_at(end - begin, 0);
  for (size_t i = begin; i < end; ++i) encodings[i - begin] = items_[i].sig.r;
  for (size_t i = begin; i < end; ++i) {
    if (!items_[i].encoded) continue;
    key_at[i - begin] = encodings.size();
    encodings.push_back(items_[i].p_bytes);
  }
  std::vector<std::optional<Point>> decoded(encodings.size());
  Point::decode_batch(encodings, decoded);
  for (size_t i = begin; i < end; ++i) {
    const Item& it = items_[i];
    const auto& R = decoded[i - begin];
    const auto s = Scalar::from_canonical(it.sig.s);
    const std::optional<Point>& key = it.encoded ? decoded[key_at[i - begin]] : std::optional<Point>(it.P);
    if (!R || !s || !key) return false;
    const Point& P = *key;
    const auto p = it.encoded ? it.p_bytes : P.encode();
    const Scalar e = challenge(it.sig.r, p, it.msg);
    const Scalar zs = z[i] * *s;
    switch (it.gen) {
      case Gen::B: b += zs; break;
      case Gen::H: h += zs; break;
      case Gen::Other:
        scalars.push_back(zs);
        points.push_back(it.G);
        break;
    }
    scalars.push_back(-(z[i] * e));
    points.push_back(P);
    // z·(−R), not (−z)·R: the weight stays 128 bits, so its term spans half the windows.
    scalars.push_back(z[i]);
    points.push_back(-*R);
  }
  return true;
}

bool Batch::append_terms(Scalar& b, Scalar& h, std::vector<Scalar>& scalars, std::vector<Point>& points) const {
  std::vector<Scalar> z(items_.size());
  if (!draw_weights(z)) return false;
  return add_terms(0, items_.size(), z, b, h, scalars, points);
}

bool Batch::verify(unsigned workers) const {
  const size_t n = items_.size();
  if (n == 0) return true;
  std::vector<Scalar> z(n);
  if (!draw_weights(z)) return false;

  const size_t chunks = detail::chunk_count(n, workers, kMinPerWorker);
  std::vector<Point> partial(chunks);
  std::atomic<bool> ok{true};
  detail::parallel_chunks(n, chunks, [&](size_t c, size_t begin, size_t end) {
    // Terms: B and H first, then the items'.
    std::vector<Scalar> scalars(2);
    std::vector<Point> points{generator_b(), generator_h()};
    Scalar b, h;
    if (!add_terms(begin, end, z, b, h, scalars, points)) {
      ok = false;
      return;
    }
    scalars[0] = b;
    scalars[1] = h;
    partial[c] = scalars.size() < kBucketsFrom ? msm_vartime(scalars, points)
                                               : detail::batch_msm_vartime(scalars, points);
  });
  if (!ok) return false;
  Point sum;
  for (const Point& p : partial) sum += p;
  return sum.is_identity();
}

}  // namespace quintaros::crypto::schnorr
