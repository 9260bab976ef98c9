/*
 * Precomputes multiples of points and multiplies with them in two ways. RadixTable::mul handles a
 * secret scalar, adding one table entry per signed radix-16 digit, while straus_vartime sums many
 * terms from their NAF digits and lets its running time depend on them. Both rest on
 * to_affine_batch for their affine tables. The tables of the fixed generators are built on first
 * use and then shared by all callers; the variable-time sum runs on the four-limb field where that
 * is available and on the five-limb field otherwise.
 */
#include "crypto/detail/tables.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>

#include "crypto/generators.h"
#include "types/secret.h"

namespace quintaros::crypto::detail {

// Writes each point as (y+x, y-x, xy·kD2) with x = X/Z and y = Y/Z. batch_invert replaces the
// copied Z values in place, which spares an inversion per point. out must have room for in.size()
// entries.
void to_affine_batch(std::span<const Extended> in, std::span<Affine> out) {
  std::vector<field::Fe> z(in.size());
  for (size_t i = 0; i < in.size(); ++i) z[i] = in[i].Z;
  field::batch_invert(z);
  for (size_t i = 0; i < in.size(); ++i) {
    const field::Fe x = field::mul(in[i].X, z[i]);
    const field::Fe y = field::mul(in[i].Y, z[i]);
    out[i] = Affine{field::carry(field::add(y, x)), field::sub(y, x), field::mul(field::mul(x, y), field::kD2)};
  }
}

// rows_[i][j] becomes (j+1)·256^i·P, so rows_[1][2] is 768·P. Eight doublings lead from one row to
// the next, which covers two radix-16 digits and lets 32 rows serve 64 digits.
RadixTable::RadixTable(const Point& p) {
  std::vector<Extended> pts(256);
  Extended row_base = p.extended();
  for (int i = 0; i < 32; ++i) {
    const Cached c = to_cached(row_base);
    Extended acc = row_base;
    pts[8 * i] = acc;
    for (int j = 1; j < 8; ++j) {
      acc = to_extended(add(acc, c));
      pts[8 * i + j] = acc;
    }
    for (int k = 0; k < 8; ++k) row_base = dbl_extended(row_base);
  }
  std::vector<Affine> aff(256);
  to_affine_batch(pts, aff);
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 8; ++j) rows_[i][j] = aff[8 * i + j];
}

Point RadixTable::mul(const Scalar& k) const {
  // k = sum d[i] 16^i: add the odd digits, multiply by 16, add the even digits.
  auto d = k.to_radix16();
  Extended acc = kIdentityExtended;
  // Digits 2m and 2m+1 share row m; the odd one lacks a factor of 16, which the four doublings
  // below supply to all odd digits at once. For k = 53 the digits are 5 and 3: 3·P, then 48·P,
  // then 53·P.
  for (int i = 1; i < 64; i += 2)
    acc = to_extended(add(acc, select_signed<Affine>(rows_[i / 2], d[i], kIdentityAffine)));
  Projective pr = to_projective(acc);
  pr = to_projective(dbl(pr));
  pr = to_projective(dbl(pr));
  pr = to_projective(dbl(pr));
  acc = to_extended(dbl(pr));
  for (int i = 0; i < 64; i += 2)
    acc = to_extended(add(acc, select_signed<Affine>(rows_[i / 2], d[i], kIdentityAffine)));
  // The digits spell the scalar, so they do not stay on the stack.
  quintaros::types::secure_wipe(d.data(), d.size());
  return Point(acc);
}

namespace {
// out[i] is (2i+1)·P. NAF digits of width w are odd and below 2^(w-1) in size, so 2^(w-2) entries
// suffice: for w = 8, 64 entries from P to 127·P. w must be at least 2.
std::vector<Extended> odd_multiples(const Point& p, int w) {
  const size_t n = size_t{1} << (w - 2);
  std::vector<Extended> out(n);
  out[0] = p.extended();
  const Cached twice = to_cached(dbl_extended(p.extended()));
  for (size_t i = 1; i < n; ++i) out[i] = to_extended(add(out[i - 1], twice));
  return out;
}
}  // namespace


AffineNafTable::AffineNafTable(const Point& p, int w) : width(w) {
  const auto ext = odd_multiples(p, w);
  odd.resize(ext.size());
  to_affine_batch(ext, odd);
  if (field::wide_supported())
    for (const Affine& a : odd) odd_wide.push_back(to_wide(a));
}

namespace {
template <typename F>
std::array<BasicCached<F>, 8> odd_cached_multiples(const BasicExtended<F>& p) {
  // Eight entries, P to 15·P, reach the digits of a width-5 NAF.
  std::array<BasicCached<F>, 8> odd;
  odd[0] = to_cached(p);
  const BasicCached<F> twice = to_cached(to_extended(dbl(to_projective(p))));
  BasicExtended<F> acc = p;
  for (size_t i = 1; i < odd.size(); ++i) {
    acc = to_extended(add(acc, twice));
    odd[i] = to_cached(acc);
  }
  return odd;
}
}  // namespace

CachedNafTable::CachedNafTable(const Point& p) {
  if (!field::wide_available()) {
    odd = odd_cached_multiples(p.extended());
    return;
  }
  odd_wide = odd_cached_multiples(to_wide(p.extended()));
  has_wide = true;
  using field64::to_fe51;
  // The five-limb entries are filled on this path too, so odd can be read whichever field did the
  // work.
  for (size_t i = 0; i < odd.size(); ++i)
    odd[i] = Cached{to_fe51(odd_wide[i].YplusX), to_fe51(odd_wide[i].YminusX), to_fe51(odd_wide[i].Z),
                    to_fe51(odd_wide[i].T2d)};
}

const RadixTable& base_radix_table() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const RadixTable t(Point::base());
  return t;
}
const RadixTable& h_radix_table() {
  static const RadixTable t(generator_h());
  return t;
}
const AffineNafTable& base_naf_table() {
  static const AffineNafTable t(Point::base(), 8);
  return t;
}
const AffineNafTable& h_naf_table() {
  static const AffineNafTable t(generator_h(), 8);
  return t;
}

namespace {
Point times_2_128(const Point& p) {
  Extended e = p.extended();
  for (int i = 0; i < 128; ++i) e = dbl_extended(e);
  return Point(e);
}
}  // namespace

const AffineNafTable& base_high_naf_table() {
  // These entries carry a factor of 2^128, so the upper half of a split scalar can be added at
  // digit positions counted from 0, sharing the doublings of the lower half.
  static const AffineNafTable t(times_2_128(Point::base()), 8);
  return t;
}
const AffineNafTable& h_high_naf_table() {
  static const AffineNafTable t(times_2_128(generator_h()), 8);
  return t;
}

namespace {
template <typename F>
struct TermOn {
  const int8_t* naf;
  // The sum uses affine when it is set and cached otherwise. The pointers are borrowed and must
  // outlive the sum.
  const BasicAffine<F>* affine;
  const BasicCached<F>* cached;
  bool negate;
};

// One addition of the interleaved sum: a term and its signed digit.
struct Step {
  uint32_t term;
  int8_t digit;
};

// The interleaved sum from digit top down, over the field type F. The non-zero digits
// are first found sixteen at a time and sorted by position (a counting sort), so the
// loop visits only the additions it makes, in term order within a position.
template <typename F>
BasicExtended<F> straus_on(std::span<const TermOn<F>> terms, int top) {
  struct Found {
    uint32_t term;
    int16_t pos;
    int8_t digit;
  };
  std::vector<Found> found;
  found.reserve(terms.size() * 48);
  // Counts are stored one slot up, so that the running sum turns start[i] into the first step of
  // position i and start[i+1] into its end. Two digits at position 0 and one at position 1 give 0,
  // 2, 3.
  std::array<uint32_t, 257> start{};
  for (size_t k = 0; k < terms.size(); ++k) {
    const int8_t* naf = terms[k].naf;
    const bool negate = terms[k].negate;
    for (int chunk = 0; chunk < 256; chunk += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(naf + chunk));
      // Zero bytes compare equal and set their mask bit; inverting leaves a bit for each non-zero
      // digit, and the loop takes the lowest bit and clears it.
      unsigned nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & 0xffffu;
      while (nonzero != 0) {
        const int i = chunk + std::countr_zero(nonzero);
        nonzero &= nonzero - 1;
        const int8_t d = negate ? static_cast<int8_t>(-naf[i]) : naf[i];
        found.push_back(Found{static_cast<uint32_t>(k), static_cast<int16_t>(i), d});
        ++start[i + 1];
      }
    }
  }
  for (int i = 0; i < 256; ++i) start[i + 1] += start[i];
  std::vector<Step> steps(found.size());
  std::array<uint32_t, 256> at;
  // The cursors advance in a copy because the addition loop still needs start for its ranges.
  std::copy_n(start.begin(), 256, at.begin());
  for (const Found& f : found) steps[at[f.pos]++] = Step{f.term, f.digit};

  BasicProjective<F> acc = to_projective(kIdentityExtendedOf<F>);
  // top must not be negative: the only exit is at i = 0, which returns the extended form.
  for (int i = top;; --i) {
    BasicCompleted<F> c = dbl(acc);
    for (uint32_t s = start[i]; s < start[i + 1]; ++s) {
      const TermOn<F>& t = terms[steps[s].term];
      const int8_t d = steps[s].digit;
      const BasicExtended<F> e = to_extended(c);
      if (t.affine != nullptr) {
        // Halving an odd digit gives its index: 5 reads entry 2, which is 5·P, and -7 subtracts
        // entry 3, which is 7·P.
        c = d > 0 ? add(e, t.affine[d / 2]) : sub(e, t.affine[(-d) / 2]);
      } else {
        c = d > 0 ? add(e, t.cached[d / 2]) : sub(e, t.cached[(-d) / 2]);
      }
    }
    if (i == 0) return to_extended(c);
    acc = to_projective(c);
  }
}

// Entries of a term's table that its digits reach.
size_t entries_used(const NafTerm& t) {
  // A largest digit of 5 needs three entries, for 1, 3 and 5; all-zero digits still give one.
  int most = 0;
  for (int8_t d : t.naf) most = std::max(most, d < 0 ? -d : static_cast<int>(d));
  return static_cast<size_t>(most / 2 + 1);
}
}  // namespace

Point straus_vartime(std::span<const NafTerm> terms) {
  int top = 255;
  auto any_digit = [&](int i) {
    for (const auto& t : terms)
      if (t.naf[i] != 0) return true;
    return false;
  };
  while (top >= 0 && !any_digit(top)) --top;
  // With no terms or only zero digits there is no position to start from.
  if (top < 0) return Point();
  if (!field::wide_available()) {
    std::vector<TermOn<Fe>> on(terms.size());
    for (size_t k = 0; k < terms.size(); ++k)
      on[k] = {terms[k].naf.data(), terms[k].affine, terms[k].cached, terms[k].negate};
    return Point(straus_on<Fe>(on, top));
  }
  // The four-limb field for the whole sum: tables without a four-limb copy are
  // converted here, as far as the digits reach.
  using W = field64::Fe;
  std::vector<TermOn<W>> on(terms.size());
  // The term pointers go into these copies, so they must live until straus_on returns.
  std::vector<std::vector<BasicAffine<W>>> affine_copies;
  std::vector<std::vector<BasicCached<W>>> cached_copies;
  affine_copies.reserve(terms.size());
  cached_copies.reserve(terms.size());
  for (size_t k = 0; k < terms.size(); ++k) {
    const NafTerm& t = terms[k];
    on[k] = {t.naf.data(), nullptr, nullptr, t.negate};
    if (t.affine != nullptr) {
      if (t.affine_wide != nullptr) {
        on[k].affine = t.affine_wide;
      } else {
        auto& copy = affine_copies.emplace_back(entries_used(t));
        for (size_t j = 0; j < copy.size(); ++j) copy[j] = to_wide(t.affine[j]);
        on[k].affine = copy.data();
      }
    } else if (t.cached_wide != nullptr) {
      on[k].cached = t.cached_wide;
    } else {
      auto& copy = cached_copies.emplace_back(entries_used(t));
      for (size_t j = 0; j < copy.size(); ++j) copy[j] = to_wide(t.cached[j]);
      on[k].cached = copy.data();
    }
  }
  const BasicExtended<W> r = straus_on<W>(on, top);
  return Point(from_wide(r));
}

}  // namespace quintaros::crypto::detail
