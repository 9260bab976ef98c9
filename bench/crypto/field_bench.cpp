// Field products on each arithmetic, the five-limb one as the reference.
// QUINTAROS_BENCH_FIELD_PATH=portable|wide runs every benchmark of this binary on that
// arithmetic (and without the four-lane multiplications), for side-by-side figures of
// the curve operations.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <string_view>

#include "crypto/detail/edwards_x4.h"
#include "crypto/field25519.h"
#include "crypto/field25519_wide.h"

namespace {

using namespace quintaros::crypto;

const bool kPathForced = [] {
  const char* v = std::getenv("QUINTAROS_BENCH_FIELD_PATH");
  if (v == nullptr) return false;
  const std::string_view p(v);
  detail::x4::use(false);  // a forced field runs the multiplications one at a time too
  if (p == "portable") return field::force_path(field::Path::kPortable);
  if (p == "wide") return field::force_path(field::Path::kWide);
  std::abort();
}();

std::array<uint8_t, 32> random_bytes() {
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, 32> b;
  randombytes_buf(b.data(), b.size());
  return b;
}

void BM_Field51_Mul(benchmark::State& state) {
  field::Fe a = field::from_bytes(random_bytes());
  const field::Fe b = field::from_bytes(random_bytes());
  for (auto _ : state) {
    a = field::mul(a, b);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Field64_Mul(benchmark::State& state) {
  if (!field::wide_supported()) return state.SkipWithError("no BMI2/ADX");
  field64::Fe a = field64::from_bytes(random_bytes());
  const field64::Fe b = field64::from_bytes(random_bytes());
  for (auto _ : state) {
    a = field64::mul(a, b);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Field51_Square(benchmark::State& state) {
  field::Fe a = field::from_bytes(random_bytes());
  for (auto _ : state) {
    a = field::square(a);
    benchmark::DoNotOptimize(a);
  }
}
void BM_Field64_Square(benchmark::State& state) {
  if (!field::wide_supported()) return state.SkipWithError("no BMI2/ADX");
  field64::Fe a = field64::from_bytes(random_bytes());
  for (auto _ : state) {
    a = field64::square(a);
    benchmark::DoNotOptimize(a);
  }
}

}  // namespace

BENCHMARK(BM_Field51_Mul);
BENCHMARK(BM_Field64_Mul);
BENCHMARK(BM_Field51_Square);
BENCHMARK(BM_Field64_Square);
