// Arithmetic in GF(2^255 - 19), five 51-bit limbs, products in unsigned __int128.
//
// Limb bounds (checked in every call of a debug build):
//   - "tight": every limb < 2^52. Results of mul, square, sub, neg, carry and from_bytes.
//   - "loose": every limb < 2^54. add takes inputs below 2^53 (so a tight value plus
//     the sum of two tight values is still loose) and returns loose.
//   mul/square take loose inputs; sub and neg take loose ones.
// All operations here are constant time unless their name ends in _vartime.
// Values are plain data; every function is pure and thread safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace quintaros::crypto::field {

struct Fe {
  uint64_t v[5];
};

inline constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;
inline constexpr Fe kZero{{0, 0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0, 0}};
// d = -121665/121666 and 2d, the twisted Edwards curve constant.
inline constexpr Fe kD{{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL, 0x739c663a03cbbULL, 0x52036cee2b6ffULL}};
inline constexpr Fe kD2{{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL, 0x6738cc7407977ULL, 0x2406d9dc56dffULL}};
// sqrt(-1), sqrt(a*d - 1), 1/sqrt(a - d), 1 - d^2, (d - 1)^2 with a = -1.
inline constexpr Fe kSqrtM1{{0x61b274a0ea0b0ULL, 0xd5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL, 0x78595a6804c9eULL, 0x2b8324804fc1dULL}};
inline constexpr Fe kSqrtAdMinusOne{{0x7f6a0497b2e1bULL, 0x1836f0a97afd2ULL, 0x7d747f6be7638ULL, 0x456079e7e6498ULL, 0x376931bf2b834ULL}};
inline constexpr Fe kInvSqrtAMinusD{{0xfdaa805d40eaULL, 0x2eb482e57d339ULL, 0x7610274bc58ULL, 0x6510b613dc8ffULL, 0x786c8905cfaffULL}};
inline constexpr Fe kOneMinusDSq{{0x409c1945fc176ULL, 0x719abc6a1fc4fULL, 0x1c37f90b20684ULL, 0x6bccca55eedfULL, 0x29072a8b2b3eULL}};
inline constexpr Fe kDMinusOneSq{{0x55aaa44ed4d20ULL, 0x59603c3332635ULL, 0x26d3baf4a7928ULL, 0x120a66e6997a9ULL, 0x5968b37af66c2ULL}};

namespace detail {
[[noreturn]] void limb_bound_violated();
inline void check_bound([[maybe_unused]] const Fe& a, [[maybe_unused]] unsigned bits) {
#ifndef NDEBUG
  for (uint64_t x : a.v)
    if ((x >> bits) != 0) limb_bound_violated();
#endif
}
}  // namespace detail

// On input: limbs < 2^53. On output: loose.
inline Fe add(const Fe& a, const Fe& b) {
  detail::check_bound(a, 53);
  detail::check_bound(b, 53);
  return Fe{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// On input: limbs < 2^64. On output: tight (limb 0 < 2^51 + 2^18, others < 2^51).
inline Fe carry(const Fe& a) {
  uint64_t c0 = a.v[0] >> 51, c1 = a.v[1] >> 51, c2 = a.v[2] >> 51, c3 = a.v[3] >> 51, c4 = a.v[4] >> 51;
  return Fe{{(a.v[0] & kMask51) + c4 * 19, (a.v[1] & kMask51) + c0, (a.v[2] & kMask51) + c1,
             (a.v[3] & kMask51) + c2, (a.v[4] & kMask51) + c3}};
}

// On input: a, b loose. On output: tight. Adds 16p (limbs about 2^55) first so no limb underflows.
inline Fe sub(const Fe& a, const Fe& b) {
  detail::check_bound(a, 54);
  detail::check_bound(b, 54);
  return carry(Fe{{(a.v[0] + 0x7ffffffffffed0ULL) - b.v[0], (a.v[1] + 0x7ffffffffffff0ULL) - b.v[1],
                   (a.v[2] + 0x7ffffffffffff0ULL) - b.v[2], (a.v[3] + 0x7ffffffffffff0ULL) - b.v[3],
                   (a.v[4] + 0x7ffffffffffff0ULL) - b.v[4]}});
}

inline Fe neg(const Fe& a) { return sub(kZero, a); }

namespace detail {
__extension__ typedef unsigned __int128 u128;
inline Fe reduce_wide(u128 c0, u128 c1, u128 c2, u128 c3, u128 c4) {
  c1 += static_cast<uint64_t>(c0 >> 51);
  uint64_t r0 = static_cast<uint64_t>(c0) & kMask51;
  c2 += static_cast<uint64_t>(c1 >> 51);
  uint64_t r1 = static_cast<uint64_t>(c1) & kMask51;
  c3 += static_cast<uint64_t>(c2 >> 51);
  uint64_t r2 = static_cast<uint64_t>(c2) & kMask51;
  c4 += static_cast<uint64_t>(c3 >> 51);
  uint64_t r3 = static_cast<uint64_t>(c3) & kMask51;
  uint64_t top = static_cast<uint64_t>(c4 >> 51);
  uint64_t r4 = static_cast<uint64_t>(c4) & kMask51;
  r0 += top * 19;
  r1 += r0 >> 51;
  r0 &= kMask51;
  return Fe{{r0, r1, r2, r3, r4}};
}
}  // namespace detail

// On input: a, b loose. On output: tight. (Terms stay below 2^54 * 19 * 2^54 * 5 < 2^128.)
inline Fe mul(const Fe& a, const Fe& b) {
  using detail::u128;
  detail::check_bound(a, 54);
  detail::check_bound(b, 54);
  const uint64_t b1_19 = b.v[1] * 19, b2_19 = b.v[2] * 19, b3_19 = b.v[3] * 19, b4_19 = b.v[4] * 19;
  u128 c0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4_19 + (u128)a.v[2] * b3_19 + (u128)a.v[3] * b2_19 +
            (u128)a.v[4] * b1_19;
  u128 c1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4_19 + (u128)a.v[3] * b3_19 +
            (u128)a.v[4] * b2_19;
  u128 c2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4_19 +
            (u128)a.v[4] * b3_19;
  u128 c3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
            (u128)a.v[4] * b4_19;
  u128 c4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
            (u128)a.v[4] * b.v[0];
  return detail::reduce_wide(c0, c1, c2, c3, c4);
}

// On input: a loose. On output: tight.
inline Fe square(const Fe& a) {
  using detail::u128;
  detail::check_bound(a, 54);
  const uint64_t a0_2 = a.v[0] * 2, a1_2 = a.v[1] * 2, a3_19 = a.v[3] * 19, a4_19 = a.v[4] * 19;
  u128 c0 = (u128)a.v[0] * a.v[0] + (u128)a1_2 * a4_19 + (u128)(a.v[2] * 2) * a3_19;
  u128 c1 = (u128)a0_2 * a.v[1] + (u128)(a.v[2] * 2) * a4_19 + (u128)a.v[3] * a3_19;
  u128 c2 = (u128)a0_2 * a.v[2] + (u128)a.v[1] * a.v[1] + (u128)(a.v[3] * 2) * a4_19;
  u128 c3 = (u128)a0_2 * a.v[3] + (u128)a1_2 * a.v[2] + (u128)a.v[4] * a4_19;
  u128 c4 = (u128)a0_2 * a.v[4] + (u128)a1_2 * a.v[3] + (u128)a.v[2] * a.v[2];
  return detail::reduce_wide(c0, c1, c2, c3, c4);
}

// a^(2^k), k >= 1.
inline Fe square_n(Fe a, int k) {
  for (int i = 0; i < k; ++i) a = square(a);
  return a;
}

// 2 * a^2, on input loose.
inline Fe square2(const Fe& a) {
  Fe s = square(a);
  return add(s, s);
}

// Reads 32 bytes little endian, ignoring bit 255 (so values up to 2^255 - 1, not reduced).
Fe from_bytes(std::span<const uint8_t, 32> b);
// The canonical encoding (fully reduced mod p). On input: loose.
std::array<uint8_t, 32> to_bytes(const Fe& a);

// Returns a when choice == 0, b when choice == 1; choice is 0 or 1.
inline Fe select(const Fe& a, const Fe& b, uint64_t choice) {
  const uint64_t m = 0 - choice;
  Fe r;
#pragma GCC unroll 5
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] ^ (m & (a.v[i] ^ b.v[i]));
  return r;
}
// Replaces a by b when choice == 1.
inline void cmov(Fe& a, const Fe& b, uint64_t choice) { a = select(a, b, choice); }
// -a when choice == 1, else a (tight output).
inline Fe cneg(const Fe& a, uint64_t choice) { return select(carry(a), neg(a), choice); }

// 1 when a == b mod p (both loose), else 0.
uint64_t equal(const Fe& a, const Fe& b);
uint64_t is_zero(const Fe& a);
// The low bit of the canonical encoding: "negative" in the sense of RFC 9496.
uint64_t is_negative(const Fe& a);
inline Fe abs(const Fe& a) { return cneg(a, is_negative(a)); }

// a^(p - 2); zero maps to zero.
Fe invert(const Fe& a);
// a^((p - 5) / 8).
Fe pow_p58(const Fe& a);
// Inverts every element of xs in place (zeros stay zero); one inversion in all.
void batch_invert(std::span<Fe> xs);

struct SqrtRatio {
  uint64_t was_square;  // 1 when u/v is a square (or u == 0)
  Fe root;              // the non-negative root, or sqrt(i*u/v) when not a square
};
// RFC 9496 SQRT_RATIO_M1(u, v).
SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v);
// out[i] = sqrt_ratio_m1(u[i], v[i]), up to four at a time with their exponent chains
// interleaved. Sizes must be equal (fatal otherwise).
void sqrt_ratio_m1_batch(std::span<const Fe> u, std::span<const Fe> v, std::span<SqrtRatio> out);

}  // namespace quintaros::crypto::field
