#include "crypto/keccak.h"

#include "types/secret.h"

namespace quintaros::crypto {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation of lane x + 5y by rho.
constexpr unsigned kRho[25] = {
    0, 1, 62, 28, 27,   //
    36, 44, 6, 55, 20,  //
    3, 10, 43, 25, 39,  //
    41, 45, 15, 21, 8,  //
    18, 2, 61, 56, 14,
};

constexpr uint64_t rotl(uint64_t v, unsigned n) { return n == 0 ? v : (v << n) | (v >> (64 - n)); }

}  // namespace

void keccak_f1600(KeccakLanes& a) noexcept {
  for (uint64_t rc : kRoundConstants) {
    // theta
    uint64_t c[5];
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi: B[y, 2x + 3y] = rot(A[x, y])
    uint64_t b[25];
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRho[x + 5 * y]);
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      for (int x = 0; x < 5; ++x) a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    // iota
    a[0] ^= rc;
  }
}

void keccak_f1600(std::span<uint8_t, 200> state) noexcept {
  KeccakLanes lanes;
  for (int i = 0; i < 25; ++i) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | state[8 * i + k];
    lanes[i] = v;
  }
  keccak_f1600(lanes);
  for (int i = 0; i < 25; ++i) {
    for (int k = 0; k < 8; ++k) state[8 * i + k] = static_cast<uint8_t>(lanes[i] >> (8 * k));
  }
  // The lanes mirror transcript state, which is secret to the prover.
  secure_wipe(lanes.data(), sizeof lanes);
}

}  // namespace quintaros::crypto
