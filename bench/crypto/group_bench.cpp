// Group operations, ours beside libsodium's on the same inputs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <vector>

#include "../../tests/crypto/inputs.h"
#include "crypto/detail/msm_algorithms.h"
#include "crypto/generators.h"
#include "crypto/msm.h"
#include "crypto/ristretto.h"
#include "support/paired.h"

namespace {

using namespace quintaros::crypto;
using test_support::random_scalar;

// Measures the project's ristretto255 point and scalar operations, mostly beside the libsodium
// call that does the same work. Single-operation benchmarks share one random point and scalar,
// created on first use and kept both encoded and decoded, so either library starts from its own
// input form. Multi-scalar benchmarks draw their own terms before the loop. Results go through an
// optimisation barrier so that the compiler cannot drop the work.
struct Inputs {
  Inputs() {
    // Has to come first, because the random point and scalar below are drawn from libsodium.
    if (sodium_init() < 0) std::abort();
    crypto_core_ristretto255_random(point_bytes.data());
    crypto_core_ristretto255_scalar_random(scalar_bytes.data());
    // libsodium produces valid encodings for both values, so the decoded results are dereferenced
    // directly.
    point = *Point::decode(point_bytes);
    scalar = *Scalar::from_canonical(scalar_bytes);
  }
  std::array<uint8_t, 32> point_bytes, scalar_bytes;
  Point point;
  Scalar scalar;
};
const Inputs& inputs() {
  // Built once and shared, so the compared benchmarks of one run work on the same values.
  static const Inputs in;
  return in;
}

// n random scalars and n random points, drawn in turn.
struct Terms {
  // Sizes both vectors first and then fills them by index, so scalar i belongs to point i.
  explicit Terms(size_t n) : s(n), p(n) {
    for (size_t i = 0; i < n; ++i) {
      s[i] = random_scalar();
      p[i] = mul_base(random_scalar());
    }
  }
  std::vector<Scalar> s;
  std::vector<Point> p;
};

// Decode, constant-time multiply, encode: the same work crypto_scalarmult_ristretto255 does.
void BM_Ours_ScalarMult(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    // Decoding stays inside the loop because the libsodium function also takes and returns bytes;
    // moving it out would favour this side.
    auto p = Point::decode(in.point_bytes);
    benchmark::DoNotOptimize(p->mul(in.scalar).encode());
  }
}
// Many points by one scalar (a wallet's scan), decode and encode included; per point.
void BM_Ours_ScalarMultMany(benchmark::State& state) {
  const auto& in = inputs();
  const size_t n = static_cast<size_t>(state.range(0));
  // All n entries are copies of one encoding, and the buffers are allocated before the loop so
  // that allocation is not timed.
  std::vector<std::array<uint8_t, 32>> bytes(n, in.point_bytes);
  std::vector<std::optional<Point>> decoded(n);
  std::vector<Point> points(n), out(n);
  std::vector<std::array<uint8_t, 32>> encoded(n);
  for (auto _ : state) {
    Point::decode_batch(bytes, decoded);
    // The batch decoder yields optionals while the multiplication takes plain points, so this
    // unwrapping copy is part of the measured path.
    for (size_t i = 0; i < n; ++i) points[i] = *decoded[i];
    Point::mul_many(points, in.scalar, out);
    Point::batch_encode(out, encoded);
    benchmark::DoNotOptimize(encoded);
  }
  // Counts points, not iterations, so the reported rate is per point: 1000 iterations with n = 64
  // count as 64000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_Sodium_ScalarMult(benchmark::State& state) {
  const auto& in = inputs();
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    // The barrier covers the return code here and the output buffer on the next line.
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255(out.data(), in.scalar_bytes.data(), in.point_bytes.data()));
    benchmark::DoNotOptimize(out);
  }
}
// Ours and libsodium's in turn, eight calls each a round (see PairedRounds).
void BM_ScalarMultPaired(benchmark::State& state) {
  const auto& in = inputs();
  std::array<uint8_t, 32> out;
  // Alternating the two sides within one loop exposes both to the same drift in clock speed or
  // load, which separate runs would not.
  quintaros::bench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round(
        [&] {
          for (int i = 0; i < 8; ++i) {
            auto p = Point::decode(in.point_bytes);
            benchmark::DoNotOptimize(p->mul(in.scalar).encode());
          }
        },
        [&] {
          for (int i = 0; i < 8; ++i) {
            benchmark::DoNotOptimize(
                crypto_scalarmult_ristretto255(out.data(), in.scalar_bytes.data(), in.point_bytes.data()));
            benchmark::DoNotOptimize(out);
          }
        });
  }
  // A round holds eight calls, so the factor 1e6 / 8 turns seconds per round into microseconds per
  // call: 0.0004 s becomes 50.
  rounds.report(state, "ours_us", "libsodium_us", 1e6 / 8);
}
void BM_Ours_ScalarMultBase(benchmark::State& state) {
  const auto& in = inputs();
  // Encodes the product because the libsodium counterpart below also writes bytes.
  for (auto _ : state) benchmark::DoNotOptimize(mul_base(in.scalar).encode());
}
void BM_Sodium_ScalarMultBase(benchmark::State& state) {
  const auto& in = inputs();
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ristretto255_base(out.data(), in.scalar_bytes.data()));
    benchmark::DoNotOptimize(out);
  }
}
void BM_Ours_MulH(benchmark::State& state) {
  const auto& in = inputs();
  // The product is not encoded, so this figure leaves out a step that the base-point benchmark
  // above includes.
  for (auto _ : state) benchmark::DoNotOptimize(mul_h(in.scalar));
}
void BM_Ours_MulVartime(benchmark::State& state) {
  const auto& in = inputs();
  // Variable-time multiplication of an already decoded point, with neither decoding nor encoding
  // in the figure.
  for (auto _ : state) benchmark::DoNotOptimize(in.point.mul_vartime(in.scalar));
}
void BM_Ours_Decode(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(Point::decode(in.point_bytes));
}
// range(0) points decoded together; the time is per point.
void BM_Ours_DecodeBatch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<std::array<uint8_t, 32>> in(n);
  // Every slot gets its own random point, unlike the many-points benchmark above, which repeats
  // one.
  for (auto& b : in) crypto_core_ristretto255_random(b.data());
  std::vector<std::optional<Point>> out(n);
  for (auto _ : state) {
    Point::decode_batch(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
void BM_Sodium_IsValidPoint(benchmark::State& state) {
  const auto& in = inputs();
  // The validity check has to decode the bytes to judge them, which makes it the nearest public
  // libsodium counterpart to decoding alone.
  for (auto _ : state) benchmark::DoNotOptimize(crypto_core_ristretto255_is_valid_point(in.point_bytes.data()));
}
// A computed point: a decoded one would return its remembered bytes.
void BM_Ours_Encode(benchmark::State& state) {
  // Adding the default point, the identity, leaves the value unchanged but makes it the result of
  // a computation.
  const Point p = inputs().point + Point();
  for (auto _ : state) benchmark::DoNotOptimize(p.encode());
}
void BM_Ours_Add(benchmark::State& state) {
  const auto& in = inputs();
  Point acc = in.point;
  for (auto _ : state) {
    // Each sum feeds the next, running through 2P, 3P and so on, so the additions form a dependent
    // chain and cannot overlap freely.
    acc += in.point;
    benchmark::DoNotOptimize(acc);
  }
}
// Decode both, add, encode: the work of crypto_core_ristretto255_add.
void BM_Ours_AddEncoded(benchmark::State& state) {
  const auto& in = inputs();
  // Decodes the same encoding twice on purpose, since the libsodium call is also given that point
  // for both arguments and decodes each.
  for (auto _ : state) benchmark::DoNotOptimize((*Point::decode(in.point_bytes) + *Point::decode(in.point_bytes)).encode());
}
void BM_Sodium_Add(benchmark::State& state) {
  const auto& in = inputs();
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    crypto_core_ristretto255_add(out.data(), in.point_bytes.data(), in.point_bytes.data());
    benchmark::DoNotOptimize(out);
  }
}
void BM_Ours_FromUniform(benchmark::State& state) {
  std::array<uint8_t, 64> h{};
  // One non-zero byte gives a fixed input, and the libsodium benchmark below builds the same one.
  h[0] = 1;
  for (auto _ : state) benchmark::DoNotOptimize(Point::from_uniform_bytes(h).encode());
}
void BM_Sodium_FromHash(benchmark::State& state) {
  std::array<uint8_t, 64> h{};
  h[0] = 1;
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    crypto_core_ristretto255_from_hash(out.data(), h.data());
    benchmark::DoNotOptimize(out);
  }
}
void BM_Ours_ScalarInvert(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(in.scalar.invert());
}
void BM_Sodium_ScalarInvert(benchmark::State& state) {
  const auto& in = inputs();
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    crypto_core_ristretto255_scalar_invert(out.data(), in.scalar_bytes.data());
    benchmark::DoNotOptimize(out);
  }
}
void BM_Ours_ScalarMul(benchmark::State& state) {
  const auto& in = inputs();
  Scalar acc = in.scalar;
  for (auto _ : state) {
    // The running product is fed back in, which measures dependent multiplications; the libsodium
    // version below does the same by writing over its own input.
    acc *= in.scalar;
    benchmark::DoNotOptimize(acc);
  }
}
void BM_Sodium_ScalarMul(benchmark::State& state) {
  const auto& in = inputs();
  std::array<uint8_t, 32> acc = in.scalar_bytes;
  for (auto _ : state) {
    crypto_core_ristretto255_scalar_mul(acc.data(), acc.data(), in.scalar_bytes.data());
    benchmark::DoNotOptimize(acc);
  }
}

// MSM of n random terms, beside n separate variable-time products summed.
void BM_Ours_Msm(benchmark::State& state) {
  const size_t n = state.range(0);
  // The terms are drawn before the loop, so neither their random scalars nor the base
  // multiplications behind the points are timed.
  const auto [s, p] = Terms(n);
  for (auto _ : state) benchmark::DoNotOptimize(msm_vartime(s, p));
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_Ours_NaiveSum(benchmark::State& state) {
  const size_t n = state.range(0);
  const auto [s, p] = Terms(n);
  for (auto _ : state) {
    // Starts from the identity in every iteration, so each pass computes the whole sum again.
    Point acc;
    for (size_t i = 0; i < n; ++i) acc += p[i].mul_vartime(s[i]);
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Each algorithm alone, to place the switch between them.
template <Point (*Algorithm)(std::span<const Scalar>, std::span<const Point>)>
void BM_Ours_MsmAlgorithm(benchmark::State& state) {
  // The algorithm is a template argument, so each one is registered under its own name and called
  // directly, without going through the general entry point.
  const size_t n = state.range(0);
  const auto [s, p] = Terms(n);
  for (auto _ : state) benchmark::DoNotOptimize(Algorithm(s, p));
  state.SetItemsProcessed(state.iterations() * n);
}
// Both algorithms get the same five sizes, so the point where one overtakes the other can be read
// from matching rows.
BENCHMARK(BM_Ours_MsmAlgorithm<quintaros::crypto::detail::straus_msm_vartime>)->Arg(64)->Arg(128)->Arg(160)->Arg(190)->Arg(256);
BENCHMARK(BM_Ours_MsmAlgorithm<quintaros::crypto::detail::pippenger_msm_vartime>)->Arg(64)->Arg(128)->Arg(160)->Arg(190)->Arg(256);

// The range-proof verification shape: 130 fixed terms and 17 dynamic ones.
void BM_Ours_FixedMsm_130_17(benchmark::State& state) {
  std::vector<Point> fixed(130);
  for (auto& f : fixed) f = mul_base(random_scalar());
  // The table for the fixed points is built once, outside the loop. The figure therefore shows the
  // cost of a repeated evaluation and not of the precomputation.
  const FixedMsm table(fixed);
  std::vector<Scalar> fs(130), ds(17);
  std::vector<Point> dp(17);
  for (auto& x : fs) x = random_scalar();
  for (auto& x : ds) x = random_scalar();
  for (auto& x : dp) x = mul_base(random_scalar());
  // Fixed scalars must line up with the 130 points in the table, and the dynamic scalars with the
  // 17 points passed beside them.
  for (auto _ : state) benchmark::DoNotOptimize(table.msm_vartime(fs, ds, dp));
}
void BM_Ours_Msm_147(benchmark::State& state) {
  // 147 is 130 + 17: the same number of terms through the general routine, which shows what the
  // fixed table gains.
  const auto [s, p] = Terms(147);
  for (auto _ : state) benchmark::DoNotOptimize(msm_vartime(s, p));
}

BENCHMARK(BM_Ours_ScalarMult);
// Runs a small and a larger batch, so the gain from sharing work between points can be seen
// against the single multiplication above.
BENCHMARK(BM_Ours_ScalarMultMany)->Arg(4)->Arg(64);
BENCHMARK(BM_Sodium_ScalarMult);
BENCHMARK(BM_ScalarMultPaired);
BENCHMARK(BM_Ours_ScalarMultBase);
BENCHMARK(BM_Sodium_ScalarMultBase);
BENCHMARK(BM_Ours_MulH);
BENCHMARK(BM_Ours_MulVartime);
BENCHMARK(BM_Ours_Decode);
BENCHMARK(BM_Ours_DecodeBatch)->Arg(2)->Arg(4)->Arg(17);
BENCHMARK(BM_Sodium_IsValidPoint);
BENCHMARK(BM_Ours_Encode);
BENCHMARK(BM_Ours_Add);
BENCHMARK(BM_Ours_AddEncoded);
BENCHMARK(BM_Sodium_Add);
BENCHMARK(BM_Ours_FromUniform);
BENCHMARK(BM_Sodium_FromHash);
BENCHMARK(BM_Ours_ScalarInvert);
BENCHMARK(BM_Sodium_ScalarInvert);
BENCHMARK(BM_Ours_ScalarMul);
BENCHMARK(BM_Sodium_ScalarMul);
// The sizes reach from 2 to 1024 terms; 64 also appears in the naive sum below, which allows a
// direct comparison at that size.
BENCHMARK(BM_Ours_Msm)->Arg(2)->Arg(16)->Arg(64)->Arg(128)->Arg(256)->Arg(1024);
BENCHMARK(BM_Ours_NaiveSum)->Arg(64);
BENCHMARK(BM_Ours_FixedMsm_130_17);
BENCHMARK(BM_Ours_Msm_147);

}  // namespace
