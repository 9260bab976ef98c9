#include "crypto/rangeproof.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <string_view>

#include "crypto/detail/rangeproof_internal.h"
#include "crypto/detail/rangeproof_msm.h"
#include "crypto/generators.h"
#include "crypto/msm.h"
#include "crypto/prover_rng.h"
#include "crypto/rangeproof_generators.h"
#include "types/bytes.h"
#include "types/secret.h"

namespace quintaros::crypto {

std::string RangeProofBytes::debug_string() const {
  return fmt::format("RangeProofBytes([{}])", fmt::join(bytes, ", "));
}

namespace rangeproof {
namespace {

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
  t.append_message("dom-sep", as_bytes("rangeproof v1"));
  t.append_u64("n", kBits);
  t.append_u64("m", 1);
}

void innerproduct_domain_sep(Transcript& t) {
  t.append_message("dom-sep", as_bytes("ipp v1"));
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
  SecretArray<64> wide;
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

}  // namespace

namespace internal {

std::expected<Proven, CryptoError> prove_with_transcript(Transcript& t, uint64_t amount, const Scalar& blinding) {
  constexpr size_t n = kBits;
  const BulletproofGens& gens = bp_gens();
  const Point& b_point = generator_b();
  const Point& h_point = generator_h();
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
  for (size_t i = 0; i < n; ++i) a_point += internal::select(-gens.h[i], gens.g[i], (amount >> i) & 1);

  // S = s_blinding·H + <s_L, G> + <s_R, H_gens>.
  Point s_point;
  {
    SecretScalars scalars(1 + 2 * n);
    std::vector<Point> points;
    points.reserve(1 + 2 * n);
    scalars[0] = s_blinding;
    points.push_back(h_point);
    for (size_t i = 0; i < n; ++i) {
      scalars[1 + i] = s_l[i];
      scalars[1 + n + i] = s_r[i];
    }
    points.insert(points.end(), gens.g.begin(), gens.g.end());
    points.insert(points.end(), gens.h.begin(), gens.h.end());
    s_point = internal::msm(scalars.span(), points);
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
  // The folded generators are kept as G'_k = g_factor·Gs_k and
  // H'_k = h_factor·y^-k·Hs_k, so that each fold costs one public multiplication.
  SecretScalars a(n), b(n);
  for (size_t i = 0; i < n; ++i) {
    a[i] = l0[i] + s_l[i] * x;
    b[i] = r0[i] + r1[i] * x;
  }
  std::vector<Scalar> y_inv_pow(n);
  y_inv_pow[0] = one;
  const Scalar y_inv = y.invert();
  for (size_t i = 1; i < n; ++i) y_inv_pow[i] = y_inv_pow[i - 1] * y_inv;

  std::vector<Point> gs(gens.g.begin(), gens.g.end());
  std::vector<Point> hs(gens.h.begin(), gens.h.end());
  Scalar g_factor = one, h_factor = one;

  innerproduct_domain_sep(t);
  size_t m = n;
  for (size_t j = 0; j < kRounds; ++j) {
    const size_t half = m / 2;
    std::span<Scalar> a_lo = a.span().subspan(0, half), a_hi = a.span().subspan(half, half);
    std::span<Scalar> b_lo = b.span().subspan(0, half), b_hi = b.span().subspan(half, half);
    SecretScalar c_l(inner_product(a_lo, b_hi));
    SecretScalar c_r(inner_product(a_hi, b_lo));

    SecretScalars scalars(2 * half + 1);
    std::vector<Point> points(2 * half + 1);
    // L = <a_lo, G'_hi> + <b_hi, H'_lo> + c_L·Q
    for (size_t k = 0; k < half; ++k) {
      scalars[k] = a_lo[k] * g_factor;
      points[k] = gs[half + k];
      scalars[half + k] = b_hi[k] * h_factor * y_inv_pow[k];
      points[half + k] = hs[k];
    }
    scalars[2 * half] = c_l.value * w;
    points[2 * half] = b_point;
    put(out, off_l(j), internal::msm(scalars.span(), points).encode());
    // R = <a_hi, G'_lo> + <b_lo, H'_hi> + c_R·Q
    for (size_t k = 0; k < half; ++k) {
      scalars[k] = a_hi[k] * g_factor;
      points[k] = gs[k];
      scalars[half + k] = b_lo[k] * h_factor * y_inv_pow[half + k];
      points[half + k] = hs[half + k];
    }
    scalars[2 * half] = c_r.value * w;
    put(out, off_r(j), internal::msm(scalars.span(), points).encode());

    t.append_message("L", std::span(out).subspan(off_l(j), 32));
    t.append_message("R", std::span(out).subspan(off_r(j), 32));
    const Scalar u = challenge_scalar(t, "u");
    const Scalar u_inv = u.invert();
    for (size_t k = 0; k < half; ++k) {
      a_lo[k] = a_lo[k] * u + u_inv * a_hi[k];
      b_lo[k] = b_lo[k] * u_inv + u * b_hi[k];
    }
    if (half > 1) {
      // Generators and challenges are public: variable time is fine here.
      const Scalar rho_g = u * u;
      const Scalar rho_h = u_inv * u_inv * y_inv_pow[half];
      for (size_t k = 0; k < half; ++k) {
        gs[k] += gs[half + k].mul_vartime(rho_g);
        hs[k] += hs[half + k].mul_vartime(rho_h);
      }
      g_factor *= u_inv;
      h_factor *= u;
    }
    m = half;
  }
  put(out, kOffIppA, a[0].to_bytes());
  put(out, kOffIppB, b[0].to_bytes());
  return Proven{RangeProofBytes{std::move(out)}, v_commitment};
}

bool verify_with_transcript(Transcript& t, std::span<const uint8_t> proof, const Commitment& commitment) {
  constexpr size_t n = kBits;
  // Length rules first, then the scalars must be canonical.
  if (proof.size() % 32 != 0 || proof.size() < kOffLR) return false;
  auto field = [&](size_t offset) { return std::span<const uint8_t, 32>(proof.data() + offset, 32); };
  const auto t_x = Scalar::from_canonical(field(kOffTx));
  const auto t_x_blinding = Scalar::from_canonical(field(kOffTxBlinding));
  const auto e_blinding = Scalar::from_canonical(field(kOffEBlinding));
  if (!t_x || !t_x_blinding || !e_blinding) return false;
  const size_t ipp_size = proof.size() - kOffLR;
  if (ipp_size % 64 != 0 || ipp_size < 64 || ipp_size > 2048) return false;
  const auto a = Scalar::from_canonical(field(proof.size() - 64));
  const auto b = Scalar::from_canonical(field(proof.size() - 32));
  if (!a || !b) return false;
  if ((ipp_size - 64) / 64 != kRounds) return false;

  // Points: the identity is refused for everything but V.
  auto decode_nonidentity = [&](size_t offset) -> std::optional<Point> {
    const auto bytes = field(offset);
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t c) { return c == 0; })) return std::nullopt;
    return Point::decode(bytes);
  };
  // Dynamic terms: A, S, T_1, T_2, L_0..L_5, R_0..R_5, V.
  constexpr size_t kDyn = 4 + 2 * kRounds + 1;
  std::array<Point, kDyn> dyn_points;
  const size_t point_offsets[4] = {kOffA, kOffS, kOffT1, kOffT2};
  for (size_t i = 0; i < 4; ++i) {
    auto p = decode_nonidentity(point_offsets[i]);
    if (!p) return false;
    dyn_points[i] = *p;
  }
  for (size_t j = 0; j < kRounds; ++j) {
    auto l = decode_nonidentity(off_l(j));
    auto r = decode_nonidentity(off_r(j));
    if (!l || !r) return false;
    dyn_points[4 + j] = *l;
    dyn_points[4 + kRounds + j] = *r;
  }
  const auto v_point = Point::decode(commitment.bytes);
  if (!v_point) return false;
  dyn_points[kDyn - 1] = *v_point;

  rangeproof_domain_sep(t);
  t.append_message("V", commitment.bytes);
  t.append_message("A", field(kOffA));
  t.append_message("S", field(kOffS));
  const Scalar y = challenge_scalar(t, "y");
  const Scalar z = challenge_scalar(t, "z");
  t.append_message("T_1", field(kOffT1));
  t.append_message("T_2", field(kOffT2));
  const Scalar x = challenge_scalar(t, "x");
  t.append_message("t_x", field(kOffTx));
  t.append_message("t_x_blinding", field(kOffTxBlinding));
  t.append_message("e_blinding", field(kOffEBlinding));
  const Scalar w = challenge_scalar(t, "w");
  innerproduct_domain_sep(t);
  // Challenges u_0..u_5, then y, inverted together.
  std::array<Scalar, kRounds + 1> u;
  for (size_t j = 0; j < kRounds; ++j) {
    t.append_message("L", field(off_l(j)));
    t.append_message("R", field(off_r(j)));
    u[j] = challenge_scalar(t, "u");
  }
  u[kRounds] = y;
  const Scalar c = batching_weight(t);

  std::array<Scalar, kRounds + 1> inv = u;
  Scalar::batch_invert(inv);
  if (u[kRounds].is_zero()) return false;  // y = 0 has no inverse
  const Scalar y_inv = inv[kRounds];
  Scalar all_inv = Scalar::one();
  std::array<Scalar, kRounds> u_sq, u_inv_sq;
  for (size_t j = 0; j < kRounds; ++j) {
    if (u[j].is_zero()) return false;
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
  std::array<Scalar, 2 + 2 * n> fixed;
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
  std::array<Scalar, kDyn> dyn;
  dyn[0] = Scalar::one();
  dyn[1] = x;
  dyn[2] = c * x;
  dyn[3] = c * x * x;
  for (size_t j = 0; j < kRounds; ++j) {
    dyn[4 + j] = u_sq[j];
    dyn[4 + kRounds + j] = u_inv_sq[j];
  }
  dyn[kDyn - 1] = c * zz;

  return bp_gens().verifier_msm.msm_vartime(fixed, dyn, dyn_points).is_identity();
}

}  // namespace internal

std::expected<Proven, CryptoError> prove(uint64_t amount, const Scalar& blinding, std::span<const uint8_t> context) {
  Transcript t(kTranscriptLabel);
  t.append_message("ctx", context);
  return internal::prove_with_transcript(t, amount, blinding);
}

bool verify(std::span<const uint8_t> proof, const Commitment& commitment, std::span<const uint8_t> context) {
  Transcript t(kTranscriptLabel);
  t.append_message("ctx", context);
  return internal::verify_with_transcript(t, proof, commitment);
}

}  // namespace rangeproof
}  // namespace quintaros::crypto
