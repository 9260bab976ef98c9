// Arithmetic in GF(2^255 - 19) with four 64-bit limbs, for processors with BMI2 and ADX.
//
// An element is any 256-bit value (no limb bounds; not necessarily below p); every
// operation accepts and returns such values, so no carries are ever deferred.
// Reduction folds the high half back with 2^256 = 38 (mod p). The products use mulx
// with two independent carry chains (adcx on CF, adox on OF) in inline assembly:
// callers must run them only when wide_available() says the processor has them.
// All operations are constant time; values are plain data.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/field25519.h"

namespace quintaros::crypto::field64 {

struct Fe {
  uint64_t v[4];
};

inline constexpr Fe kZero{{0, 0, 0, 0}};
inline constexpr Fe kOne{{1, 0, 0, 0}};

// The value of a five-limb element (limbs < 2^64 each are accepted: the sum is taken
// mod p, folding what passes bit 255).
constexpr Fe from_fe51(const field::Fe& a) {
  // One parallel carry (limbs then < 2^51 + 2^18), then a chain without wrap-around:
  // limbs 0..3 < 2^51, limb 4 < 2^52, so the packed value fits in 256 bits.
  field::Fe t = a;
  uint64_t c[5];
  for (int i = 0; i < 5; ++i) c[i] = t.v[i] >> 51;
  for (int i = 0; i < 5; ++i) t.v[i] &= field::kMask51;
  t.v[0] += c[4] * 19;
  for (int i = 1; i < 5; ++i) t.v[i] += c[i - 1];
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= field::kMask51;
  }
  return Fe{{t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38), (t.v[2] >> 26) | (t.v[3] << 25),
             (t.v[3] >> 39) | (t.v[4] << 12)}};
}

// The five-limb (tight) form of the same residue.
constexpr field::Fe to_fe51(const Fe& a) {
  const uint64_t top = a.v[3] >> 63;  // bit 255 counts 19
  field::Fe r{{a.v[0] & field::kMask51, ((a.v[0] >> 51) | (a.v[1] << 13)) & field::kMask51,
               ((a.v[1] >> 38) | (a.v[2] << 26)) & field::kMask51, ((a.v[2] >> 25) | (a.v[3] << 39)) & field::kMask51,
               (a.v[3] >> 12) & field::kMask51}};
  r.v[0] += 19 * top;  // < 2^51 + 19: tight
  return r;
}

inline constexpr Fe kD = from_fe51(field::kD);
inline constexpr Fe kD2 = from_fe51(field::kD2);
inline constexpr Fe kSqrtM1 = from_fe51(field::kSqrtM1);
inline constexpr Fe kSqrtAdMinusOne = from_fe51(field::kSqrtAdMinusOne);
inline constexpr Fe kInvSqrtAMinusD = from_fe51(field::kInvSqrtAMinusD);
inline constexpr Fe kOneMinusDSq = from_fe51(field::kOneMinusDSq);
inline constexpr Fe kDMinusOneSq = from_fe51(field::kDMinusOneSq);

// The fold of a 512-bit value in registers t0..t7 to t0..t3 + 38 * t4..t7, then once more for what passes 2^256. Registers: l, h scratch,
// z zero; rdx is clobbered. Leaves the result in the four low registers.
#define QUINTAROS_FE64_FOLD(t0, t1, t2, t3, t4, t5, t6, t7) \
  "movl $38, %%edx\n\t"                                   \
  "xorl %k[z], %k[z]\n\t"                                 \
  "mulxq %[" t4 "], %[l], %[h]\n\t"                       \
  "adcxq %[l], %[" t0 "]\n\t"                             \
  "adoxq %[h], %[" t1 "]\n\t"                             \
  "mulxq %[" t5 "], %[l], %[h]\n\t"                       \
  "adcxq %[l], %[" t1 "]\n\t"                             \
  "adoxq %[h], %[" t2 "]\n\t"                             \
  "mulxq %[" t6 "], %[l], %[h]\n\t"                       \
  "adcxq %[l], %[" t2 "]\n\t"                             \
  "adoxq %[h], %[" t3 "]\n\t"                             \
  "mulxq %[" t7 "], %[l], %[" t4 "]\n\t"                  \
  "adcxq %[l], %[" t3 "]\n\t"                             \
  "adoxq %[z], %[" t4 "]\n\t"                             \
  "adcxq %[z], %[" t4 "]\n\t"                             \
  "imulq $38, %[" t4 "], %[" t4 "]\n\t"                   \
  "addq %[" t4 "], %[" t0 "]\n\t"                         \
  "adcq %[z], %[" t1 "]\n\t"                              \
  "adcq %[z], %[" t2 "]\n\t"                              \
  "adcq %[z], %[" t3 "]\n\t"                              \
  "sbbq %[" t4 "], %[" t4 "]\n\t"                         \
  "andq $38, %[" t4 "]\n\t"                               \
  "addq %[" t4 "], %[" t0 "]\n\t"

#if defined(QUINTAROS_SANITIZED) || defined(__clang__)
// Instrumented builds keep registers for themselves, and the assembly below needs fourteen:
// there the products are written with 128-bit integers, same results modulo p.
inline Fe fold(const uint64_t t[8]) {
  Fe r;
  field::detail::u128 c = 0;
  for (int k = 0; k < 4; ++k) {
    c += static_cast<field::detail::u128>(t[4 + k]) * 38 + t[k];
    r.v[k] = static_cast<uint64_t>(c);
    c >>= 64;
  }
  // c < 2^6: fold it, then fold the single carry that can come out of that.
  field::detail::u128 d = static_cast<field::detail::u128>(r.v[0]) + static_cast<uint64_t>(c) * 38;
  r.v[0] = static_cast<uint64_t>(d);
  for (int k = 1; k < 4; ++k) {
    d = (d >> 64) + r.v[k];
    r.v[k] = static_cast<uint64_t>(d);
  }
  r.v[0] += static_cast<uint64_t>(d >> 64) * 38;  // after a wrap r.v[0] is small: no carry
  return r;
}

inline Fe mul(const Fe& a, const Fe& b) {
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const field::detail::u128 p = static_cast<field::detail::u128>(a.v[i]) * b.v[j] + t[i + j] + carry;
      t[i + j] = static_cast<uint64_t>(p);
      carry = static_cast<uint64_t>(p >> 64);
    }
    t[i + 4] = carry;
  }
  return fold(t);
}

inline Fe square(const Fe& a) { return mul(a, a); }

// a^(2^k), k >= 1.
inline Fe square_n(Fe a, int k) {
  for (int i = 0; i < k; ++i) a = square(a);
  return a;
}
#else
// Always inlined: the size of the assembly would otherwise keep it out of line, with a call
// and spills around every product.
[[gnu::always_inline]] inline Fe mul(const Fe& a, const Fe& b) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, l, h, z;
  // Row i adds a[i] * b into limbs i..i+4 with the low halves on CF and the high
  // halves on OF; limb i is final after its row.
  asm("movq 0(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[r0], %[r1]\n\t"
      "mulxq 8(%[b]), %[l], %[r2]\n\t"
      "addq %[l], %[r1]\n\t"
      "mulxq 16(%[b]), %[l], %[r3]\n\t"
      "adcq %[l], %[r2]\n\t"
      "mulxq 24(%[b]), %[l], %[r4]\n\t"
      "adcq %[l], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      // row 1
      "xorl %k[z], %k[z]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r1]\n\t"
      "adoxq %[h], %[r2]\n\t"
      "mulxq 8(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r2]\n\t"
      "adoxq %[h], %[r3]\n\t"
      "mulxq 16(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r3]\n\t"
      "adoxq %[h], %[r4]\n\t"
      "mulxq 24(%[b]), %[l], %[r5]\n\t"
      "adcxq %[l], %[r4]\n\t"
      "adoxq %[z], %[r5]\n\t"
      "adcxq %[z], %[r5]\n\t"
      // row 2
      "xorl %k[z], %k[z]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r2]\n\t"
      "adoxq %[h], %[r3]\n\t"
      "mulxq 8(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r3]\n\t"
      "adoxq %[h], %[r4]\n\t"
      "mulxq 16(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r4]\n\t"
      "adoxq %[h], %[r5]\n\t"
      "mulxq 24(%[b]), %[l], %[r6]\n\t"
      "adcxq %[l], %[r5]\n\t"
      "adoxq %[z], %[r6]\n\t"
      "adcxq %[z], %[r6]\n\t"
      // row 3
      "xorl %k[z], %k[z]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq 0(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r3]\n\t"
      "adoxq %[h], %[r4]\n\t"
      "mulxq 8(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r4]\n\t"
      "adoxq %[h], %[r5]\n\t"
      "mulxq 16(%[b]), %[l], %[h]\n\t"
      "adcxq %[l], %[r5]\n\t"
      "adoxq %[h], %[r6]\n\t"
      "mulxq 24(%[b]), %[l], %[r7]\n\t"
      "adcxq %[l], %[r6]\n\t"
      "adoxq %[z], %[r7]\n\t"
      "adcxq %[z], %[r7]\n\t"
      QUINTAROS_FE64_FOLD("r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
        [r6] "=&r"(r6), [r7] "=&r"(r7), [l] "=&r"(l), [h] "=&r"(h), [z] "=&r"(z)
      : [a] "r"(a.v), [b] "r"(b.v), "m"(*(const uint64_t(*)[4])a.v), "m"(*(const uint64_t(*)[4])b.v)
      : "rdx", "cc");
  return Fe{{r0, r1, r2, r3}};
}

[[gnu::always_inline]] inline Fe square(const Fe& a) {
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7, l, h, z;
  // The six cross products once, doubled (on CF) while the four squares go in (on OF).
  asm("movq 0(%[a]), %%rdx\n\t"
      "mulxq 8(%[a]), %[r1], %[r2]\n\t"
      "mulxq 16(%[a]), %[l], %[r3]\n\t"
      "addq %[l], %[r2]\n\t"
      "mulxq 24(%[a]), %[l], %[r4]\n\t"
      "adcq %[l], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      "xorl %k[z], %k[z]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq 16(%[a]), %[l], %[h]\n\t"
      "mulxq 24(%[a]), %[r0], %[r5]\n\t"
      "adcxq %[l], %[r3]\n\t"
      "adoxq %[r0], %[r4]\n\t"
      "adcxq %[h], %[r4]\n\t"
      "adoxq %[z], %[r5]\n\t"
      "adcxq %[z], %[r5]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq 24(%[a]), %[l], %[r6]\n\t"
      "addq %[l], %[r5]\n\t"
      "adcq $0, %[r6]\n\t"
      "xorl %k[r7], %k[r7]\n\t"
      "movq 0(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[r0], %[h]\n\t"
      "adcxq %[r1], %[r1]\n\t"
      "adoxq %[h], %[r1]\n\t"
      "movq 8(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcxq %[r2], %[r2]\n\t"
      "adoxq %[l], %[r2]\n\t"
      "adcxq %[r3], %[r3]\n\t"
      "adoxq %[h], %[r3]\n\t"
      "movq 16(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcxq %[r4], %[r4]\n\t"
      "adoxq %[l], %[r4]\n\t"
      "adcxq %[r5], %[r5]\n\t"
      "adoxq %[h], %[r5]\n\t"
      "movq 24(%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[l], %[h]\n\t"
      "adcxq %[r6], %[r6]\n\t"
      "adoxq %[l], %[r6]\n\t"
      "adcxq %[z], %[r7]\n\t"
      "adoxq %[h], %[r7]\n\t"
      QUINTAROS_FE64_FOLD("r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7")
      : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5),
        [r6] "=&r"(r6), [r7] "=&r"(r7), [l] "=&r"(l), [h] "=&r"(h), [z] "=&r"(z)
      : [a] "r"(a.v), "m"(*(const uint64_t(*)[4])a.v)
      : "rdx", "cc");
  return Fe{{r0, r1, r2, r3}};
}

// a^(2^k), k >= 1: the squarings of an exponent chain, each waiting for the one before.
// The value stays in registers from one squaring to the next (square above reads its
// input from memory), which shortens that wait. Same sequence as square: cross products,
// doubled while the squares go in, then the fold; scratch reuses the input registers
// once they are read.
inline Fe square_n(Fe a, int k) {
  if (k <= 0) return a;
  uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3];
  uint64_t r0, r1, r2, r3, r4, r5, r6, r7;
  asm("1:\n\t"
      // a0 * (a1, a2, a3) into r1..r4
      "movq %[a0], %%rdx\n\t"
      "mulxq %[a1], %[r1], %[r2]\n\t"
      "mulxq %[a2], %[r6], %[r3]\n\t"
      "addq %[r6], %[r2]\n\t"
      "mulxq %[a3], %[r6], %[r4]\n\t"
      "adcq %[r6], %[r3]\n\t"
      "adcq $0, %[r4]\n\t"
      // a1 * (a2, a3) into r3..r5 (the partial sum stays below 2^384: no carry out of r5)
      "movq %[a1], %%rdx\n\t"
      "mulxq %[a3], %[r0], %[r5]\n\t"
      "mulxq %[a2], %[r6], %[r7]\n\t"
      "addq %[r6], %[r3]\n\t"
      "adcq %[r7], %[r4]\n\t"
      "adcq $0, %[r5]\n\t"
      "addq %[r0], %[r4]\n\t"
      "adcq $0, %[r5]\n\t"
      // a2 * a3 into r5, r6
      "movq %[a2], %%rdx\n\t"
      "mulxq %[a3], %[r7], %[r6]\n\t"
      "addq %[r7], %[r5]\n\t"
      "adcq $0, %[r6]\n\t"
      // Doubled on CF, the squares added on OF; a0, a1 are free once copied to rdx.
      "xorl %k[r7], %k[r7]\n\t"
      "movq %[a0], %%rdx\n\t"
      "mulxq %%rdx, %[r0], %[a0]\n\t"
      "adcxq %[r1], %[r1]\n\t"
      "adoxq %[a0], %[r1]\n\t"
      "movq %[a1], %%rdx\n\t"
      "mulxq %%rdx, %[a1], %[a0]\n\t"
      "adcxq %[r2], %[r2]\n\t"
      "adoxq %[a1], %[r2]\n\t"
      "adcxq %[r3], %[r3]\n\t"
      "adoxq %[a0], %[r3]\n\t"
      "movq %[a2], %%rdx\n\t"
      "mulxq %%rdx, %[a1], %[a0]\n\t"
      "adcxq %[r4], %[r4]\n\t"
      "adoxq %[a1], %[r4]\n\t"
      "adcxq %[r5], %[r5]\n\t"
      "adoxq %[a0], %[r5]\n\t"
      "movq %[a3], %%rdx\n\t"
      "mulxq %%rdx, %[a1], %[a0]\n\t"
      "adcxq %[r6], %[r6]\n\t"
      "adoxq %[a1], %[r6]\n\t"
      "adcxq %[r7], %[r7]\n\t"
      "adoxq %[a0], %[r7]\n\t"
      // The fold r0..r3 + 38 * r4..r7, with a0 as zero and a1, a2 as scratch.
      "movl $38, %%edx\n\t"
      "xorl %k[a0], %k[a0]\n\t"
      "mulxq %[r4], %[a1], %[a2]\n\t"
      "adcxq %[a1], %[r0]\n\t"
      "adoxq %[a2], %[r1]\n\t"
      "mulxq %[r5], %[a1], %[a2]\n\t"
      "adcxq %[a1], %[r1]\n\t"
      "adoxq %[a2], %[r2]\n\t"
      "mulxq %[r6], %[a1], %[a2]\n\t"
      "adcxq %[a1], %[r2]\n\t"
      "adoxq %[a2], %[r3]\n\t"
      "mulxq %[r7], %[a1], %[r4]\n\t"
      "adcxq %[a1], %[r3]\n\t"
      "adoxq %[a0], %[r4]\n\t"
      "adcxq %[a0], %[r4]\n\t"
      "imulq $38, %[r4], %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "adcq %[a0], %[r1]\n\t"
      "adcq %[a0], %[r2]\n\t"
      "adcq %[a0], %[r3]\n\t"
      "sbbq %[r4], %[r4]\n\t"
      "andq $38, %[r4]\n\t"
      "addq %[r4], %[r0]\n\t"
      "movq %[r0], %[a0]\n\t"
      "movq %[r1], %[a1]\n\t"
      "movq %[r2], %[a2]\n\t"
      "movq %[r3], %[a3]\n\t"
      "decl %[k]\n\t"
      "jnz 1b\n\t"
      : [a0] "+&r"(a0), [a1] "+&r"(a1), [a2] "+&r"(a2), [a3] "+&r"(a3), [k] "+&r"(k), [r0] "=&r"(r0),
        [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4), [r5] "=&r"(r5), [r6] "=&r"(r6),
        [r7] "=&r"(r7)
      :
      : "rdx", "cc");
  return Fe{{a0, a1, a2, a3}};
}
#endif
#undef QUINTAROS_FE64_FOLD

// r = a + b, folding each carry out of bit 256 back in as 38. Written out so the carry
// becomes a mask (sbb) rather than a flag moved through a byte register.
inline Fe add(const Fe& a, const Fe& b) {
  uint64_t r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], m;
  asm("addq %[b0], %[r0]\n\t"
      "adcq %[b1], %[r1]\n\t"
      "adcq %[b2], %[r2]\n\t"
      "adcq %[b3], %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "addq %[m], %[r0]\n\t"
      "adcq $0, %[r1]\n\t"
      "adcq $0, %[r2]\n\t"
      "adcq $0, %[r3]\n\t"
      // A second carry leaves r0 below 38, so adding 38 once more cannot carry.
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "addq %[m], %[r0]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)
      : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3])
      : "cc");
  return Fe{{r0, r1, r2, r3}};
}

// r = a - b, taking 38 off for each borrow past zero (2^256 = 38 mod p).
inline Fe sub(const Fe& a, const Fe& b) {
  uint64_t r0 = a.v[0], r1 = a.v[1], r2 = a.v[2], r3 = a.v[3], m;
  asm("subq %[b0], %[r0]\n\t"
      "sbbq %[b1], %[r1]\n\t"
      "sbbq %[b2], %[r2]\n\t"
      "sbbq %[b3], %[r3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "subq %[m], %[r0]\n\t"
      "sbbq $0, %[r1]\n\t"
      "sbbq $0, %[r2]\n\t"
      "sbbq $0, %[r3]\n\t"
      // A second borrow leaves r0 at 2^64 - 38 or more: taking 38 off cannot borrow.
      "sbbq %[m], %[m]\n\t"
      "andq $38, %[m]\n\t"
      "subq %[m], %[r0]\n\t"
      : [r0] "+&r"(r0), [r1] "+&r"(r1), [r2] "+&r"(r2), [r3] "+&r"(r3), [m] "=&r"(m)
      : [b0] "rm"(b.v[0]), [b1] "rm"(b.v[1]), [b2] "rm"(b.v[2]), [b3] "rm"(b.v[3])
      : "cc");
  return Fe{{r0, r1, r2, r3}};
}

inline Fe neg(const Fe& a) { return sub(kZero, a); }
// No deferred carries here: the identity, so curve formulas read the same over both fields.
inline Fe carry(const Fe& a) { return a; }
inline Fe square2(const Fe& a) {
  const Fe s = square(a);
  return add(s, s);
}
inline Fe select(const Fe& a, const Fe& b, uint64_t choice) {
  const uint64_t m = 0 - choice;
  Fe r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = a.v[i] ^ (m & (a.v[i] ^ b.v[i]));
  return r;
}
inline void cmov(Fe& a, const Fe& b, uint64_t choice) { a = select(a, b, choice); }

// The canonical encoding (fully reduced mod p).
std::array<uint8_t, 32> to_bytes(const Fe& a);
// 32 bytes little endian with bit 255 ignored, as the five-limb form reads them.
Fe from_bytes(std::span<const uint8_t, 32> b);
// a^(p - 2); zero maps to zero.
Fe invert(const Fe& a);

// 1 when a is 0 mod p. A 256-bit value is so only as 0, p or 2p, so no reduction is needed.
inline uint64_t is_zero(const Fe& a) {
  auto nonzero = [](uint64_t x) { return (x | (0 - x)) >> 63; };
  const uint64_t zero = a.v[0] | a.v[1] | a.v[2] | a.v[3];
  const uint64_t p = (a.v[0] ^ 0xffffffffffffffedULL) | ~a.v[1] | ~a.v[2] | (a.v[3] ^ 0x7fffffffffffffffULL);
  const uint64_t p2 = (a.v[0] ^ 0xffffffffffffffdaULL) | ~a.v[1] | ~a.v[2] | ~a.v[3];
  return 1 ^ (nonzero(zero) & nonzero(p) & nonzero(p2));
}
// 1 when a == b mod p.
inline uint64_t equal(const Fe& a, const Fe& b) { return is_zero(sub(a, b)); }
// The low bit of the canonical encoding.
inline uint64_t is_negative(const Fe& a) { return to_bytes(a)[0] & 1; }
// -a when choice == 1, else a.
inline Fe cneg(const Fe& a, uint64_t choice) { return select(a, neg(a), choice); }
inline Fe abs(const Fe& a) { return cneg(a, is_negative(a)); }

struct SqrtRatio {
  uint64_t was_square;  // 1 when u/v is a square (or u == 0)
  Fe root;              // the non-negative root, or sqrt(i*u/v) when not a square
};
// The same results as field::sqrt_ratio_m1 and field::sqrt_ratio_m1_batch, on this field.
SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v);
void sqrt_ratio_m1_batch(std::span<const Fe> u, std::span<const Fe> v, std::span<SqrtRatio> out);

}  // namespace quintaros::crypto::field64

namespace quintaros::crypto::field {
// Which arithmetic the curve operations run on.
enum class Path { kPortable, kWide };
// True when the processor has BMI2 and ADX and the wide product gave a known answer
// on first use; decided once. force_path overrides it (tests and benchmarks only;
// forcing kWide on a processor without them is refused and returns false).
bool wide_available();
bool force_path(Path p);
// True when the processor can run the wide arithmetic, whatever is forced.
bool wide_supported();
// Forces the wide path on the known answer alone, without the processor's feature
// flags: for instrumented runs (memcheck) whose emulated processor hides ADX but
// executes it. Faults on a processor that truly lacks the instructions.
bool force_wide_without_feature_check();
}  // namespace quintaros::crypto::field
