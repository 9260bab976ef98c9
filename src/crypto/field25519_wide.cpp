#include "crypto/field25519_wide.h"

#include <cpuid.h>

#include <atomic>

namespace quintaros::crypto::field64 {

namespace {
// Adds a small k to a (with carries), returning the carry out.
uint64_t add_small(uint64_t r[4], const uint64_t a[4], uint64_t k) {
  unsigned long long s;
  unsigned char cf = __builtin_ia32_addcarryx_u64(0, a[0], k, &s);
  r[0] = s;
  for (int i = 1; i < 4; ++i) {
    cf = __builtin_ia32_addcarryx_u64(cf, a[i], 0, &s);
    r[i] = s;
  }
  return cf;
}
}  // namespace

std::array<uint8_t, 32> to_bytes(const Fe& a) {
  // Fold bit 255 (worth 19): t < 2^255 + 19. Then t >= p exactly when t + 19 reaches bit 255.
  uint64_t t[4] = {a.v[0], a.v[1], a.v[2], a.v[3] & 0x7fffffffffffffffULL};
  add_small(t, t, 19 * (a.v[3] >> 63));
  uint64_t u[4];
  add_small(u, t, 19);
  const uint64_t ge = u[3] >> 63;
  u[3] &= 0x7fffffffffffffffULL;
  const uint64_t m = 0 - ge;
  std::array<uint8_t, 32> out;
  for (int i = 0; i < 4; ++i) {
    const uint64_t w = t[i] ^ (m & (t[i] ^ u[i]));
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w >> (8 * j));
  }
  return out;
}

Fe from_bytes(std::span<const uint8_t, 32> b) {
  Fe r;
  for (int i = 0; i < 4; ++i) {
    uint64_t x = 0;
    for (int j = 7; j >= 0; --j) x = (x << 8) | b[8 * i + j];
    r.v[i] = x;
  }
  r.v[3] &= 0x7fffffffffffffffULL;
  return r;
}

Fe invert(const Fe& a) {
  const Fe a2 = square(a);
  const Fe a9 = mul(square_n(a2, 2), a);
  const Fe a11 = mul(a9, a2);
  const Fe t5 = mul(square(a11), a9);             // 2^5 - 1
  const Fe t10 = mul(square_n(t5, 5), t5);        // 2^10 - 1
  const Fe t20 = mul(square_n(t10, 10), t10);     // 2^20 - 1
  const Fe t40 = mul(square_n(t20, 20), t20);     // 2^40 - 1
  const Fe t50 = mul(square_n(t40, 10), t10);     // 2^50 - 1
  const Fe t100 = mul(square_n(t50, 50), t50);    // 2^100 - 1
  const Fe t200 = mul(square_n(t100, 100), t100); // 2^200 - 1
  const Fe t250 = mul(square_n(t200, 50), t50);   // 2^250 - 1
  return mul(square_n(t250, 5), a11);             // 2^255 - 21 = p - 2
}

}  // namespace quintaros::crypto::field64

namespace quintaros::crypto::field {

namespace {
// Runs the wide product on values that exercise both carry chains and the fold, and
// compares with the five-limb product.
bool wide_known_answer() {
  const Fe x = kD2, y = kSqrtM1;
  const field64::Fe w = field64::mul(field64::from_fe51(x), field64::from_fe51(y));
  const field64::Fe s = field64::square(field64::Fe{{~0ULL, ~0ULL, ~0ULL, ~0ULL}});
  const Fe all_ones = field64::to_fe51(field64::Fe{{~0ULL, ~0ULL, ~0ULL, ~0ULL}});
  return field64::to_bytes(w) == to_bytes(mul(x, y)) && field64::to_bytes(s) == to_bytes(square(all_ones));
}

bool detect() {
  // Leaf 7, sub-leaf 0: EBX bit 8 is BMI2, bit 19 is ADX.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  if ((ebx & (1u << 8)) == 0 || (ebx & (1u << 19)) == 0) return false;
  return wide_known_answer();
}

bool hardware_wide() {
  static const bool ok = detect();
  return ok;
}

// 0: as detected, 1: portable forced, 2: wide forced.
std::atomic<int> forced{0};
}  // namespace

bool wide_available() {
  const int f = forced.load(std::memory_order_relaxed);
  if (f != 0) return f == 2;
  return hardware_wide();
}

bool wide_supported() { return hardware_wide(); }

bool force_wide_without_feature_check() {
  if (!wide_known_answer()) return false;
  forced.store(2, std::memory_order_relaxed);
  return true;
}

bool force_path(Path p) {
  if (p == Path::kWide && !hardware_wide()) return false;
  forced.store(p == Path::kWide ? 2 : 1, std::memory_order_relaxed);
  return true;
}

}  // namespace quintaros::crypto::field
