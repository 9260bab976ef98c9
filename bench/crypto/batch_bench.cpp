// Batch verification beside the single checks of the same items, per item: range
// proofs (1, 8, 64, 256) and Schnorr signatures under B and H (64, 1,024), keys decoded
// from bytes each time on both sides as a block's checks do (the batch decodes them
// with the nonces, in batches; the single check one at a time). Arg 2, where given:
// workers.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "crypto/generators.h"
#include "crypto/rangeproof.h"
#include "crypto/rangeproof_batch.h"
#include "crypto/schnorr.h"
#include "crypto/schnorr_batch.h"
#include "types/bytes.h"
#include "types/fatal.h"

namespace {

using namespace quintaros;
using namespace quintaros::crypto;

// Compares verifying many range proofs or Schnorr signatures in one batch with verifying the same
// items one by one. The fixtures are generated once, on first use, and each benchmark takes the
// first n of them. Batch and single runs report through the same per-item counter, so their
// figures can be read side by side. A rejected item marks the run as an error, since the fixtures
// are meant to be valid.
const types::ByteSpan kContext = types::as_bytes("quintaros:devnet:v8");

// Reducing 64 random bytes to a scalar of about half that width leaves no noticeable bias, unlike
// reducing 32 bytes.
Scalar random_scalar() {
  std::array<uint8_t, 64> wide;
  randombytes_buf(wide.data(), wide.size());
  return Scalar::from_wide(wide);
}

const std::vector<rangeproof::Proven>& proofs() {
  static const std::vector<rangeproof::Proven> v = [] {
    // libsodium must be initialised before its random source is used below. A return of 1 means it
    // already was, so only negative values are failures.
    if (sodium_init() < 0) quintaros::types::fatal("sodium_init failed");
    std::vector<rangeproof::Proven> out;
    // Amounts differ from proof to proof: 1000 for i = 0, 16838 for i = 2 and 2020345 for i = 255.
    for (uint64_t i = 0; i < 256; ++i) out.push_back(*rangeproof::prove(1000 + i * 7919, random_scalar(), kContext));
    return out;
  }();
  return v;
}

void per_item(benchmark::State& state, size_t n) {
  state.counters["per_item_us"] = benchmark::Counter(static_cast<double>(n) * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_RangeProofBatch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const unsigned workers = static_cast<unsigned>(state.range(1));
  std::vector<rangeproof::BatchItem> items;
  // The items point at commitments inside the static fixture vector, which is never resized after
  // it is built, so the pointers stay valid.
  for (size_t i = 0; i < n; ++i) items.push_back({proofs()[i].proof.bytes, &proofs()[i].commitment});
  for (auto _ : state) {
    if (!rangeproof::verify_batch(items, kContext, workers)) state.SkipWithError("batch refused valid proofs");
  }
  per_item(state, n);
}
// Runs the four sizes with one worker, then 256 proofs with eight. Wall-clock time is used because
// CPU time of the main thread would miss work done on other threads.
BENCHMARK(BM_RangeProofBatch)
    ->ArgsProduct({{1, 8, 64, 256}, {1}})
    ->Args({256, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RangeProofSingle(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      if (!rangeproof::verify(proofs()[i].proof.bytes, proofs()[i].commitment, kContext)) {
        state.SkipWithError("single check refused a valid proof");
      }
    }
  }
  per_item(state, n);
}
BENCHMARK(BM_RangeProofSingle)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond);

// The key is kept encoded, so that decoding it falls inside the timed loops.
struct Sig {
  std::array<uint8_t, 32> key;
  bool under_h;
  std::array<uint8_t, 32> msg;
  SchnorrSig sig;
};

// Alternately under B and H, as a block's kernel and input signatures are.
const std::vector<Sig>& sigs() {
  static const std::vector<Sig> v = [] {
    if (sodium_init() < 0) quintaros::types::fatal("sodium_init failed");
    std::vector<Sig> out(1024);
    for (size_t i = 0; i < out.size(); ++i) {
      Sig& s = out[i];
      // Even indices use B and odd ones H, so any even n holds the same number of each.
      s.under_h = i % 2 == 1;
      const Point& G = s.under_h ? generator_h() : generator_b();
      const Scalar x = random_scalar();
      // The public key must be the secret times the same generator that is passed to the signing
      // call, or verification would refuse it.
      s.key = (s.under_h ? mul_h(x) : mul_base(x)).encode();
      randombytes_buf(s.msg.data(), s.msg.size());
      s.sig = schnorr::sign(x, G, s.msg);
    }
    return out;
  }();
  return v;
}

void BM_SchnorrBatch(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const unsigned workers = static_cast<unsigned>(state.range(1));
  const auto& v = sigs();
  for (auto _ : state) {
    // A new batch each iteration makes adding the items part of the measured cost, along with the
    // final check.
    schnorr::Batch batch;
    for (size_t i = 0; i < n; ++i) {
      batch.add_encoded(v[i].key, v[i].under_h ? generator_h() : generator_b(), v[i].msg, v[i].sig);
    }
    if (!batch.verify(workers)) state.SkipWithError("batch refused valid signatures");
  }
  per_item(state, n);
}
BENCHMARK(BM_SchnorrBatch)
    ->ArgsProduct({{64, 1024}, {1}})
    ->Args({1024, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SchnorrSingle(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto& v = sigs();
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) {
      // Decoded in the loop to match the batch side. The keys came from encoding real points, so
      // the result is dereferenced without a test.
      const auto p = Point::decode(v[i].key);
      if (!schnorr::verify(*p, v[i].under_h ? generator_h() : generator_b(), v[i].msg, v[i].sig)) {
        state.SkipWithError("single check refused a valid signature");
      }
    }
  }
  per_item(state, n);
}
BENCHMARK(BM_SchnorrSingle)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
