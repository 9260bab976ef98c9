// Range proofs: our verifier (one multiplication with fixed tables for 130 of its 147
// terms) beside the same check computed term by term with libsodium; the prover, and
// its constant-time multiplication beside libsodium's per-term scalarmult.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "crypto/detail/rangeproof_internal.h"
#include "crypto/detail/rangeproof_msm.h"
#include "crypto/generators.h"
#include "crypto/rangeproof.h"
#include "crypto/rangeproof_generators.h"
#include "support/paired.h"
#include "types/bytes.h"
#include "types/fatal.h"

namespace {

using namespace quintaros;
using namespace quintaros::crypto;
using Encoding = std::array<uint8_t, 32>;

const types::ByteSpan kContext = types::as_bytes("quintaros:mainnet:v8");

Scalar scalar_of(uint64_t seed) {
  std::array<uint8_t, 64> wide{};
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<uint8_t>(seed * 151 + i * 29 + 3);
  return Scalar::from_wide(wide);
}

const rangeproof::Proven& sample_proof() {
  static const rangeproof::Proven proven = [] {
    if (sodium_init() < 0) quintaros::types::fatal("sodium_init failed");
    auto p = rangeproof::prove(123456789, scalar_of(1), kContext);
    if (!p) quintaros::types::fatal("prove failed");
    return *p;
  }();
  return proven;
}

// Σ k_i·P_i with one libsodium scalarmult and one addition per term.
bool sodium_is_identity(std::span<const Scalar> scalars, std::span<const Encoding> points) {
  Encoding acc{}, term{};
  bool have = false;
  for (size_t i = 0; i < scalars.size(); ++i) {
    const Encoding k = scalars[i].to_bytes();
    if (crypto_scalarmult_ristretto255(term.data(), k.data(), points[i].data()) != 0) continue;  // identity
    if (!have) {
      acc = term;
      have = true;
    } else if (crypto_core_ristretto255_add(acc.data(), acc.data(), term.data()) != 0) {
      return false;
    }
  }
  return !have || acc == Encoding{};
}

void BM_VerifyOurs(benchmark::State& state) {
  const auto& p = sample_proof();
  for (auto _ : state) benchmark::DoNotOptimize(rangeproof::verify(p.proof.bytes, p.commitment, kContext));
}
BENCHMARK(BM_VerifyOurs)->Unit(benchmark::kMicrosecond);

// The verification equation of the sample proof, term by term with libsodium.
class TermByTermCheck {
 public:
  TermByTermCheck() {
    const auto& gens = rangeproof::bp_gens();
    // Fixed encodings are constants of the check; the dynamic ones are the proof's bytes.
    fixed_ = {generator_b().encode(), generator_h().encode()};
    for (const Point& g : gens.g) fixed_.push_back(g.encode());
    for (const Point& h : gens.h) fixed_.push_back(h.encode());
  }
  bool run() const {
    const auto& p = sample_proof();
    Transcript t("quintaros:rangeproof:v2");
    t.append_message("ctx", kContext);
    auto terms = rangeproof::detail::verification_terms(t, p.proof.bytes, p.commitment);
    std::vector<Scalar> scalars(terms->fixed.begin(), terms->fixed.end());
    scalars.insert(scalars.end(), terms->dyn.begin(), terms->dyn.end());
    std::vector<Encoding> points = fixed_;
    for (const Point& d : terms->dyn_points) points.push_back(d.encode());
    return sodium_is_identity(scalars, points);
  }

 private:
  std::vector<Encoding> fixed_;
};

void BM_VerifyLibsodiumTermByTerm(benchmark::State& state) {
  const TermByTermCheck check;
  for (auto _ : state) {
    const bool ok = check.run();
    if (!ok) state.SkipWithError("reference refused a valid proof");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyLibsodiumTermByTerm)->Unit(benchmark::kMicrosecond);

void BM_Prove(benchmark::State& state) {
  const Scalar blinding = scalar_of(2);
  for (auto _ : state) benchmark::DoNotOptimize(rangeproof::prove(987654321, blinding, kContext));
}
BENCHMARK(BM_Prove)->Unit(benchmark::kMillisecond);

// Proving and the term-by-term check in turn (see PairedRounds). The verifier is left
// out: after a proof its fixed tables are no longer in the cache, which a node checking
// a block's proofs one after another does not see.
void BM_ProvePaired(benchmark::State& state) {
  const TermByTermCheck check;
  const Scalar blinding = scalar_of(2);
  quintaros::bench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round([&] { benchmark::DoNotOptimize(rangeproof::prove(987654321, blinding, kContext)); },
                 [&] {
                   if (!check.run()) state.SkipWithError("reference refused a valid proof");
                 });
  }
  rounds.report(state, "prove_ms", "check_ms", 1e3);
}
BENCHMARK(BM_ProvePaired)->Unit(benchmark::kMillisecond);

// The prover's S commitment: 129 secret scalars over the generator table.
struct ProverTerms {
  std::vector<Scalar> scalars;
  std::vector<Point> points;
  std::vector<Encoding> encodings;
  ProverTerms() {
    const auto& gens = rangeproof::bp_gens();
    points.push_back(generator_h());
    points.insert(points.end(), gens.g.begin(), gens.g.end());
    points.insert(points.end(), gens.h.begin(), gens.h.end());
    for (size_t i = 0; i < points.size(); ++i) {
      scalars.push_back(scalar_of(100 + i));
      encodings.push_back(points[i].encode());
    }
  }
};

void BM_ProverMsmOurs(benchmark::State& state) {
  ProverTerms terms;
  for (auto _ : state) benchmark::DoNotOptimize(rangeproof::detail::msm(terms.scalars, terms.points));
}
BENCHMARK(BM_ProverMsmOurs)->Unit(benchmark::kMicrosecond);

void BM_ProverMsmLibsodiumTermByTerm(benchmark::State& state) {
  ProverTerms terms;
  for (auto _ : state) benchmark::DoNotOptimize(sodium_is_identity(terms.scalars, terms.encodings));
}
BENCHMARK(BM_ProverMsmLibsodiumTermByTerm)->Unit(benchmark::kMicrosecond);

}  // namespace
