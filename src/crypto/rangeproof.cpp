#include "crypto/rangeproof.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

#include "crypto/detail/rangeproof_internal.h"
#include "crypto/detail/rangeproof_msm.h"
#include "crypto/detail/rangeproof_tables.h"
#include "crypto/generators.h"
#include "crypto/msm.h"
#include "crypto/prover_rng.h"
#include "crypto/rangeproof_generators.h"
#include "types/bytes.h"
#include "types/fatal.h"
#include "types/secret.h"

namespace quintaros::crypto {

std::string RangeProofBytes::debug_string() const {
  return fmt::format("RangeProofBytes([{}])", fmt::join(bytes, ", "));
}

namespace rangeproof {
namespace {

using detail::MulTable;
using detail::ProverTables;

constexpr size_t kRounds = 6;  // log2(kBits)
constexpr std::string_view kTranscriptLabel = "quintaros:rangeproof:v2";

// Byte offsets of the proof layout.
constexpr size_t kOffA = 0, kOffS = 32, kOffT1 = 64, kOffT2 = 96;
constexpr size_t kOffTx = 128, kOffTxBlinding = 160, kOffEBlinding = 192, kOffLR = 224;
constexpr size_t off_l(size_t j) { return kOffLR + 64 * j; }
constexpr size_t off_r(size_t j) { return kOffLR + 64 * j + 32; }
constexpr size_t kOffIppA = kOffLR + 64 * kRounds, kOffIppB = kOffIppA + 32;
static_assert(kOffIppB + 32 == kProofSize);

using Encoding = std::array<uint8_t, 32>;

Scalar challenge_scalar(Transcript& t, std::string_view label) {
  std::array<uint8_t, 64> wide;
  t.challenge_bytes(label, wide);
  return Scalar::from_wide(wide);
}

void append_scalar(Transcript& t, std::string_view label, const Scalar& s) { t.append_message(label, s.to_bytes()); }

void rangeproof_domain_sep(Transcript& t) {
  t.append_message("dom-sep", types::as_bytes("rangeproof v1"));
  t.append_u64("n", kBits);
  t.append_u64("m", 1);
}

void innerproduct_domain_sep(Transcript& t) {
  t.append_message("dom-sep", types::as_bytes("ipp v1"));
  t.append_u64("n", kBits);
}

// Scalars that hold secrets; wiped when the holder goes.
class SecretScalars {
 public:
  explicit SecretScalars(size_t n) : v_(n) {}
  SecretScalars(const SecretScalars&) = delete;
  SecretScalars& operator=(const SecretScalars&) = delete;
  ~SecretScalars() {
    for (Scalar& s : v_) s.wipe();
  }
  Scalar& operator[](size_t i) { return v_[i]; }
  const Scalar& operator[](size_t i) const { return v_[i]; }
  std::span<Scalar> span() { return v_; }
  std::span<const Scalar> span() const { return v_; }

 private:
  std::vector<Scalar> v_;
};

// A scalar that is wiped when it goes out of scope.
struct SecretScalar {
  Scalar value;
  SecretScalar() = default;
  explicit SecretScalar(const Scalar& s) : value(s) {}
  SecretScalar(const SecretScalar&) = delete;
  SecretScalar& operator=(const SecretScalar&) = delete;
  ~SecretScalar() { value.wipe(); }
};

bool random_scalars(std::span<Scalar> out) {
  types::SecretArray<64> wide;
  for (Scalar& s : out) {
    if (!prover_random(wide.span())) return false;
    s = Scalar::from_wide(wide.span());
  }
  return true;
}

Scalar inner_product(std::span<const Scalar> a, std::span<const Scalar> b) {
  Scalar sum;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

void put(std::vector<uint8_t>& out, size_t offset, const Encoding& bytes) {
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The verifier's weight between its two checks. The thread generator gives it;
// should that fail, a challenge drawn after the whole proof is absorbed serves
// equally well, since the prover cannot choose it apart from the proof.
Scalar batching_weight(Transcript& t) {
  std::array<uint8_t, 64> wide;
  if (prover_random(wide)) return Scalar::from_wide(wide);
  t.challenge_bytes("weight", wide);
  return Scalar::from_wide(wide);
}

// The generators of the inner-product rounds, kept as a base list plus coefficients:
// at a round of length m, the folded generators are
//   G'_k = Σ_blk g_coeff[blk] · G_(k + blk·m),  H'_k = Σ_blk h_coeff[blk] · h_weight · H_(k + blk·m)
// over the base G, H. Folding only updates the public coefficients, so no point is
// multiplied; the price is that L and R have one term per base generator. At
// kRebaseRound the folded generators are computed once (public data, variable time)
// and become the new, shorter base.
constexpr size_t kRebaseRound = 3;

class IppBase {
 public:
  IppBase(const ProverTables& fixed, const Scalar& y) : fixed_(fixed), size_(kBits), y_inv_pow_(kBits) {
    y_inv_pow_[0] = Scalar::one();
    const Scalar y_inv = y.invert();
    for (size_t i = 1; i < kBits; ++i) y_inv_pow_[i] = y_inv_pow_[i - 1] * y_inv;
  }

  size_t size() const { return size_; }
  const MulTable* g_table(size_t i) const { return own_.empty() ? fixed_.g_gen(i) : &own_[i]; }
  const MulTable* h_table(size_t i) const { return own_.empty() ? fixed_.h_gen(i) : &own_[size_ + i]; }
  // y^-i on the original H_i; built bases already carry it.
  const Scalar& h_weight(size_t i) const { return own_.empty() ? y_inv_pow_[i] : one_; }

  void fold(const Scalar& u, const Scalar& u_inv) {
    std::vector<Scalar> g(2 * g_coeff.size()), h(2 * h_coeff.size());
    for (size_t blk = 0; blk < g_coeff.size(); ++blk) {
      g[2 * blk] = u_inv * g_coeff[blk];
      g[2 * blk + 1] = u * g_coeff[blk];
      h[2 * blk] = u * h_coeff[blk];
      h[2 * blk + 1] = u_inv * h_coeff[blk];
    }
    g_coeff = std::move(g);
    h_coeff = std::move(h);
  }

  // Makes the folded generators of the current round (length m) the base. Their sums
  // run over the verifier's fixed tables of G_i and H_i, built once for the process.
  void rebase(const BulletproofGens& gens, size_t m) {
    if (!own_.empty()) quintaros::types::fatal("ipp: rebased twice");
    constexpr size_t kFirstG = 2, kFirstH = 2 + kBits;  // after B and H
    const size_t blocks = g_coeff.size();
    std::vector<Point> points(2 * m);
    std::vector<Scalar> hs(blocks);
    std::vector<size_t> gi(blocks), hi(blocks);
    for (size_t k = 0; k < m; ++k) {
      for (size_t blk = 0; blk < blocks; ++blk) {
        gi[blk] = kFirstG + k + blk * m;
        hi[blk] = kFirstH + k + blk * m;
        hs[blk] = h_coeff[blk] * y_inv_pow_[k + blk * m];
      }
      points[k] = gens.verifier_msm.msm_vartime_at(gi, g_coeff);
      points[m + k] = gens.verifier_msm.msm_vartime_at(hi, hs);
    }
    own_ = detail::mul_tables(points);
    size_ = m;
    g_coeff = {Scalar::one()};
    h_coeff = {Scalar::one()};
  }

  std::vector<Scalar> g_coeff{Scalar::one()};
  std::vector<Scalar> h_coeff{Scalar::one()};

 private:
  const ProverTables& fixed_;
  size_t size_;
  std::vector<Scalar> y_inv_pow_;
  std::vector<MulTable> own_;
  const Scalar one_ = Scalar::one();
};

}  // namespace

namespace detail {

std::expected<Proven, CryptoError> prove_with_transcript(Transcript& t, uint64_t amount, const Scalar& blinding) {
  constexpr size_t n = kBits;
  const BulletproofGens& gens = bp_gens();
  const Scalar one = Scalar::one();

  // a_blinding, s_blinding, t_1_blinding, t_2_blinding, then s_L and s_R.
  SecretScalars rnd(4 + 2 * n);
  if (!random_scalars(rnd.span())) return std::unexpected(CryptoError::Encrypt);
  const Scalar& a_blinding = rnd[0];
  const Scalar& s_blinding = rnd[1];
  const Scalar& t1_blinding = rnd[2];
  const Scalar& t2_blinding = rnd[3];
  std::span<const Scalar> s_l = rnd.span().subspan(4, n);
  std::span<const Scalar> s_r = rnd.span().subspan(4 + n, n);

  const Commitment v_commitment = Commitment::create(amount, blinding);
  rangeproof_domain_sep(t);
  t.append_message("V", v_commitment.bytes);

  // A = a_blinding·H + <a_L, G> + <a_R, H_gens>, with a_R = a_L - 1: each bit picks
  // G_i or -H_i by masking.
  Point a_point = mul_h(a_blinding);
  for (size_t i = 0; i < n; ++i) a_point += detail::select(-gens.h[i], gens.g[i], (amount >> i) & 1);

  // S = s_blinding·H + <s_L, G> + <s_R, H_gens>.
  const ProverTables& fixed = *gens.prover_tables;
  Point s_point;
  {
    SecretScalars scalars(1 + 2 * n);
    std::vector<const MulTable*> tables(1 + 2 * n);
    scalars[0] = s_blinding;
    tables[0] = fixed.h();
    for (size_t i = 0; i < n; ++i) {
      scalars[1 + i] = s_l[i];
      tables[1 + i] = fixed.g_gen(i);
      scalars[1 + n + i] = s_r[i];
      tables[1 + n + i] = fixed.h_gen(i);
    }
    s_point = detail::msm(scalars.span(), tables);
  }

  std::vector<uint8_t> out(kProofSize);
  put(out, kOffA, a_point.encode());
  put(out, kOffS, s_point.encode());
  t.append_message("A", std::span(out).subspan(kOffA, 32));
  t.append_message("S", std::span(out).subspan(kOffS, 32));
  const Scalar y = challenge_scalar(t, "y");
  const Scalar z = challenge_scalar(t, "z");
  const Scalar zz = z * z;

  // l(X) = l0 + s_L·X and r(X) = r0 + r1·X, with
  // l0 = a_L - z·1, r0 = y^n ∘ (a_R + z·1) + z²·2^n, r1 = y^n ∘ s_R.
  SecretScalars l0(n), r0(n), r1(n);
  {
    Scalar exp_y = one, exp_2 = one;
    for (size_t i = 0; i < n; ++i) {
      SecretScalar a_l(Scalar::from_u64((amount >> i) & 1));
      SecretScalar a_r(a_l.value - one);
      l0[i] = a_l.value - z;
      r0[i] = exp_y * (a_r.value + z) + zz * exp_2;
      r1[i] = exp_y * s_r[i];
      exp_y *= y;
      exp_2 += exp_2;
    }
  }
  // t(X) = <l(X), r(X)> = t0 + t1·X + t2·X².
  SecretScalar t0(inner_product(l0.span(), r0.span()));
  SecretScalar t1(inner_product(l0.span(), r1.span()) + inner_product(s_l, r0.span()));
  SecretScalar t2(inner_product(s_l, r1.span()));

  put(out, kOffT1, (mul_base(t1.value) + mul_h(t1_blinding)).encode());
  put(out, kOffT2, (mul_base(t2.value) + mul_h(t2_blinding)).encode());
  t.append_message("T_1", std::span(out).subspan(kOffT1, 32));
  t.append_message("T_2", std::span(out).subspan(kOffT2, 32));
  const Scalar x = challenge_scalar(t, "x");

  const Scalar t_x = t0.value + x * (t1.value + x * t2.value);
  const Scalar t_x_blinding = zz * blinding + x * (t1_blinding + x * t2_blinding);
  const Scalar e_blinding = a_blinding + s_blinding * x;
  put(out, kOffTx, t_x.to_bytes());
  put(out, kOffTxBlinding, t_x_blinding.to_bytes());
  put(out, kOffEBlinding, e_blinding.to_bytes());
  append_scalar(t, "t_x", t_x);
  append_scalar(t, "t_x_blinding", t_x_blinding);
  append_scalar(t, "e_blinding", e_blinding);
  const Scalar w = challenge_scalar(t, "w");

  // Inner-product argument for <a, b> = t_x over G and H'_i = y^-i·H_i, with Q = w·B.
  SecretScalars a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = l0[i] + s_l[i] * x;
    b[i] = r0[i] + r1[i] * x;
  }
  innerproduct_domain_sep(t);
  IppBase base(fixed, y);
  size_t m = n;
  for (size_t j = 0; j < kRounds; ++j) {
    if (j == kRebaseRound) base.rebase(gens, m);
    const size_t half = m / 2;
    std::span<Scalar> a_lo = a.span().subspan(0, half), a_hi = a.span().subspan(half, half);
    std::span<Scalar> b_lo = b.span().subspan(0, half), b_hi = b.span().subspan(half, half);
    SecretScalar c_l(inner_product(a_lo, b_hi));
    SecretScalar c_r(inner_product(a_hi, b_lo));

    // L = <a_lo, G'_hi> + <b_hi, H'_lo> + c_L·Q and R = <a_hi, G'_lo> + <b_lo, H'_hi> + c_R·Q,
    // each folded generator written out over the base generators.
    const size_t blocks = base.size() / m;
    const size_t terms = 2 * half * blocks + 1;
    SecretScalars scalars(terms);
    std::vector<const MulTable*> tables(terms);
    auto fill = [&](std::span<const Scalar> a_part, size_t g_offset, std::span<const Scalar> b_part,
                    size_t h_offset, const Scalar& c) {
      size_t at = 0;
      for (size_t blk = 0; blk < blocks; ++blk) {
        for (size_t k = 0; k < half; ++k) {
          const size_t gi = g_offset + k + blk * m, hi = h_offset + k + blk * m;
          scalars[at] = a_part[k] * base.g_coeff[blk];
          tables[at++] = base.g_table(gi);
          scalars[at] = b_part[k] * base.h_coeff[blk] * base.h_weight(hi);
          tables[at++] = base.h_table(hi);
        }
      }
      scalars[at] = c * w;
      tables[at] = fixed.b();
    };
    fill(a_lo, half, b_hi, 0, c_l.value);
    put(out, off_l(j), detail::msm(scalars.span(), tables).encode());
    fill(a_hi, 0, b_lo, half, c_r.value);
    put(out, off_r(j), detail::msm(scalars.span(), tables).encode());

    t.append_message("L", std::span(out).subspan(off_l(j), 32));
    t.append_message("R", std::span(out).subspan(off_r(j), 32));
    const Scalar u = challenge_scalar(t, "u");
    const Scalar u_inv = u.invert();
    for (size_t k = 0; k < half; ++k) {
      a_lo[k] = a_lo[k] * u + u_inv * a_hi[k];
      b_lo[k] = b_lo[k] * u_inv + u * b_hi[k];
    }
    base.fold(u, u_inv);
    m = half;
  }
  put(out, kOffIppA, a[0].to_bytes());
  put(out, kOffIppB, b[0].to_bytes());
  return Proven{RangeProofBytes{std::move(out)}, v_commitment};
}

std::optional<ProofReading> read_proof(Transcript& t, std::span<const uint8_t> proof, const Commitment& commitment,
                                       const Point* decoded_commitment) {
  // Length rules first, then the scalars must be canonical.
  if (proof.size() % 32 != 0 || proof.size() < kOffLR) return std::nullopt;
  auto field = [&](size_t offset) { return std::span<const uint8_t, 32>(proof.data() + offset, 32); };
  const auto t_x = Scalar::from_canonical(field(kOffTx));
  const auto t_x_blinding = Scalar::from_canonical(field(kOffTxBlinding));
  const auto e_blinding = Scalar::from_canonical(field(kOffEBlinding));
  if (!t_x || !t_x_blinding || !e_blinding) return std::nullopt;
  const size_t ipp_size = proof.size() - kOffLR;
  if (ipp_size % 64 != 0 || ipp_size < 64 || ipp_size > 2048) return std::nullopt;
  const auto a = Scalar::from_canonical(field(proof.size() - 64));
  const auto b = Scalar::from_canonical(field(proof.size() - 32));
  if (!a || !b) return std::nullopt;
  if ((ipp_size - 64) / 64 != kRounds) return std::nullopt;

  // Dynamic terms: A, S, T_1, T_2, L_0..L_5, R_0..R_5, V, decoded together. The identity
  // is refused for everything but V.
  constexpr size_t kDyn = VerificationTerms::kDyn;
  ProofReading out;
  out.t_x = *t_x;
  out.t_x_blinding = *t_x_blinding;
  out.e_blinding = *e_blinding;
  out.a = *a;
  out.b = *b;
  std::array<std::array<uint8_t, 32>, kDyn> encodings;
  auto copy_field = [&](size_t index, size_t offset) {
    const auto bytes = field(offset);
    std::copy(bytes.begin(), bytes.end(), encodings[index].begin());
  };
  const size_t point_offsets[4] = {kOffA, kOffS, kOffT1, kOffT2};
  for (size_t i = 0; i < 4; ++i) copy_field(i, point_offsets[i]);
  for (size_t j = 0; j < kRounds; ++j) {
    copy_field(4 + j, off_l(j));
    copy_field(4 + kRounds + j, off_r(j));
  }
  encodings[kDyn - 1] = commitment.bytes;
  for (size_t i = 0; i + 1 < kDyn; ++i)
    if (std::all_of(encodings[i].begin(), encodings[i].end(), [](uint8_t c) { return c == 0; })) return std::nullopt;
  std::array<std::optional<Point>, kDyn> decoded;
  const size_t to_decode = decoded_commitment ? kDyn - 1 : kDyn;
  Point::decode_batch(std::span(encodings).first(to_decode), std::span(decoded).first(to_decode));
  if (decoded_commitment) decoded[kDyn - 1] = *decoded_commitment;
  auto& dyn_points = out.dyn_points;
  for (size_t i = 0; i < kDyn; ++i) {
    if (!decoded[i]) return std::nullopt;
    dyn_points[i] = *decoded[i];
  }

  rangeproof_domain_sep(t);
  t.append_message("V", commitment.bytes);
  t.append_message("A", field(kOffA));
  t.append_message("S", field(kOffS));
  out.y = challenge_scalar(t, "y");
  out.z = challenge_scalar(t, "z");
  t.append_message("T_1", field(kOffT1));
  t.append_message("T_2", field(kOffT2));
  out.x = challenge_scalar(t, "x");
  t.append_message("t_x", field(kOffTx));
  t.append_message("t_x_blinding", field(kOffTxBlinding));
  t.append_message("e_blinding", field(kOffEBlinding));
  out.w = challenge_scalar(t, "w");
  innerproduct_domain_sep(t);
  for (size_t j = 0; j < kRounds; ++j) {
    t.append_message("L", field(off_l(j)));
    t.append_message("R", field(off_r(j)));
    out.u[j] = challenge_scalar(t, "u");
  }
  return out;
}

std::optional<VerificationTerms> verification_terms(Transcript& t, std::span<const uint8_t> proof,
                                                    const Commitment& commitment) {
  constexpr size_t n = kBits;
  constexpr size_t kDyn = VerificationTerms::kDyn;
  const auto reading = read_proof(t, proof, commitment);
  if (!reading) return std::nullopt;
  const ProofReading& r = *reading;
  const Scalar &y = r.y, &z = r.z, &x = r.x, &w = r.w;
  const Scalar *t_x = &r.t_x, *t_x_blinding = &r.t_x_blinding, *e_blinding = &r.e_blinding, *a = &r.a, *b = &r.b;
  VerificationTerms terms;
  terms.dyn_points = r.dyn_points;
  // Challenges u_0..u_5, then y, inverted together.
  std::array<Scalar, kRounds + 1> u;
  std::copy(r.u.begin(), r.u.end(), u.begin());
  u[kRounds] = y;
  const Scalar c = batching_weight(t);

  std::array<Scalar, kRounds + 1> inv = u;
  Scalar::batch_invert(inv);
  if (u[kRounds].is_zero()) return std::nullopt;  // y = 0 has no inverse
  const Scalar y_inv = inv[kRounds];
  Scalar all_inv = Scalar::one();
  std::array<Scalar, kRounds> u_sq, u_inv_sq;
  for (size_t j = 0; j < kRounds; ++j) {
    if (u[j].is_zero()) return std::nullopt;
    all_inv *= inv[j];
    u_sq[j] = u[j] * u[j];
    u_inv_sq[j] = inv[j] * inv[j];
  }
  // s_i = Π_j u_j^(±1), + where bit (5 - j) of i is set: the weight of G_i in the
  // fully folded generator.
  std::array<Scalar, n> s;
  s[0] = all_inv;
  for (size_t i = 1; i < n; ++i) {
    const size_t lg_i = static_cast<size_t>(std::bit_width(i) - 1);
    s[i] = s[i - (size_t{1} << lg_i)] * u_sq[kRounds - 1 - lg_i];
  }

  const Scalar zz = z * z;
  // delta(y, z) = (z - z²)·<1, y^n> - z³·<1, 2^n>.
  Scalar sum_y, exp_y = Scalar::one();
  for (size_t i = 0; i < n; ++i) {
    sum_y += exp_y;
    exp_y *= y;
  }
  const Scalar delta = (z - zz) * sum_y - zz * z * Scalar::from_u64(UINT64_MAX);

  // Fixed terms: B, H, G_0..G_63, H_0..H_63.
  auto& fixed = terms.fixed;
  fixed[0] = w * (*t_x - *a * *b) + c * (delta - *t_x);
  fixed[1] = -*e_blinding - c * *t_x_blinding;
  const Scalar minus_z = -z;
  Scalar exp_y_inv = Scalar::one(), exp_2 = Scalar::one();
  for (size_t i = 0; i < n; ++i) {
    fixed[2 + i] = minus_z - *a * s[i];
    fixed[2 + n + i] = z + exp_y_inv * (zz * exp_2 - *b * s[n - 1 - i]);
    exp_y_inv *= y_inv;
    exp_2 += exp_2;
  }
  auto& dyn = terms.dyn;
  dyn[0] = Scalar::one();
  dyn[1] = x;
  dyn[2] = c * x;
  dyn[3] = c * x * x;
  for (size_t j = 0; j < kRounds; ++j) {
    dyn[4 + j] = u_sq[j];
    dyn[4 + kRounds + j] = u_inv_sq[j];
  }
  dyn[kDyn - 1] = c * zz;

  return terms;
}

bool verify_with_transcript(Transcript& t, std::span<const uint8_t> proof, const Commitment& commitment) {
  const auto terms = verification_terms(t, proof, commitment);
  return terms && bp_gens().verifier_msm.msm_vartime(terms->fixed, terms->dyn, terms->dyn_points).is_identity();
}

}  // namespace detail

std::expected<Proven, CryptoError> prove(uint64_t amount, const Scalar& blinding, std::span<const uint8_t> context) {
  Transcript t(kTranscriptLabel);
  t.append_message("ctx", context);
  return detail::prove_with_transcript(t, amount, blinding);
}

bool verify(std::span<const uint8_t> proof, const Commitment& commitment, std::span<const uint8_t> context) {
  Transcript t(kTranscriptLabel);
  t.append_message("ctx", context);
  return detail::verify_with_transcript(t, proof, commitment);
}

}  // namespace rangeproof
}  // namespace quintaros::crypto
