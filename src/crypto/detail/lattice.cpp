#include "crypto/detail/lattice.h"

#include <array>
#include <bit>
#include <utility>

namespace quintaros::crypto::detail {

namespace {

using Wide = std::array<uint64_t, 4>;
__extension__ typedef unsigned __int128 u128;

int bit_length(const Wide& x) {
  for (int i = 3; i >= 0; --i)
    if (x[i] != 0) return 64 * i + 64 - std::countl_zero(x[i]);
  return 0;
}

Wide shl(const Wide& x, int k) {
  Wide r{};
  const int words = k / 64, bits = k % 64;
  for (int i = 3; i >= words; --i) {
    uint64_t v = x[i - words] << bits;
    if (bits != 0 && i - words - 1 >= 0) v |= x[i - words - 1] >> (64 - bits);
    r[i] = v;
  }
  return r;
}

bool less_equal(const Wide& a, const Wide& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return true;
}

void sub_in_place(Wide& a, const Wide& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t d = a[i] - b[i];
    const uint64_t nb = (a[i] < b[i]) | (d < borrow);
    a[i] = d - borrow;
    borrow = nb;
  }
}

void add_in_place(Wide& a, const Wide& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t s = a[i] + b[i];
    const uint64_t c1 = s < a[i];
    a[i] = s + carry;
    carry = c1 | (a[i] < s);
  }
}

Scalar to_scalar(const Wide& x) {
  std::array<uint8_t, 32> b;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) b[8 * i + j] = static_cast<uint8_t>(x[i] >> (8 * j));
  return *Scalar::from_canonical(b);  // below 2^127 < l
}

// a -= q*b and c += q*d, for q*b <= a.
void sub_mul_in_place(Wide& a, const Wide& b, uint64_t q, Wide& c, const Wide& d) {
  uint64_t borrow = 0, carry_b = 0, carry_d = 0, carry_c = 0;
  for (int i = 0; i < 4; ++i) {
    const u128 qb = (u128)q * b[i] + carry_b;
    carry_b = static_cast<uint64_t>(qb >> 64);
    const u128 diff = (u128)a[i] - static_cast<uint64_t>(qb) - borrow;
    a[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
    const u128 qd = (u128)q * d[i] + carry_d;
    carry_d = static_cast<uint64_t>(qd >> 64);
    const u128 sum = (u128)c[i] + static_cast<uint64_t>(qd) + carry_c;
    c[i] = static_cast<uint64_t>(sum);
    carry_c = static_cast<uint64_t>(sum >> 64);
  }
}

// The 64 bits of x starting at bit `from`.
uint64_t bits_at(const Wide& x, int from) {
  const int w = from / 64, b = from % 64;
  uint64_t v = x[w] >> b;
  if (b != 0 && w + 1 < 4) v |= x[w + 1] << (64 - b);
  return v;
}

constexpr Wide kL = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};

}  // namespace

HalfSizeQuotient half_size_quotient_vartime(const Scalar& e) {
  // Invariants: r0 = +-t0 * e and r1 = +-t1 * e (mod l), with the signs of t0, t1 opposite
  // and |t1| * r0 + |t0| * r1 = l.
  Wide r0 = kL, r1 = e.limbs(), t0{}, t1{1, 0, 0, 0};
  bool t1_negative = false;
  while (bit_length(r1) > 126) {
    // r0 <- r0 mod r1 and |t0| <- |t0| + q * |t1|.
    const int n0 = bit_length(r0), n1 = bit_length(r1);
    if (n0 - n1 < 32) {
      // Most quotients are 1 to 3 and need only the subtractions below; larger ones are
      // estimated from the top 64 bits, rounded down (the divisor rounded up).
      if (n0 - n1 > 1) {
        const int from = n0 - 64;
        const uint64_t y = bits_at(r1, from);
        const uint64_t q = y == ~uint64_t{0} ? 0 : bits_at(r0, from) / (y + 1);
        if (q != 0) sub_mul_in_place(r0, r1, q, t0, t1);
      }
      while (less_equal(r1, r0)) {
        sub_in_place(r0, r1);
        add_in_place(t0, t1);
      }
    } else {
      for (int k = n0 - n1; k >= 0; --k) {
        const Wide s = shl(r1, k);
        if (less_equal(s, r0)) {
          sub_in_place(r0, s);
          add_in_place(t0, shl(t1, k));
        }
      }
    }
    std::swap(r0, r1);
    std::swap(t0, t1);
    t1_negative = !t1_negative;
  }
  return HalfSizeQuotient{to_scalar(r1), to_scalar(t1), t1_negative};
}

}  // namespace quintaros::crypto::detail
