// Stealth outputs: making one, finding one's own, and the wallet's hot path, skipping
// a foreign output at the view tag. The references are the floor each path stands on:
// the range proof for making, libsodium's Ristretto255 Diffie-Hellman plus the two
// tagged hashes for skipping.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <vector>

#include "../../tests/crypto/inputs.h"
#include "crypto/hash.h"
#include "crypto/rangeproof.h"
#include "crypto/stealth.h"

namespace quintaros::crypto {
namespace {

constexpr std::string_view kTag = "quintaros:devnet:v8";

using test_support::keys_from;

const WalletKeys& alice() {
  static const WalletKeys k = keys_from(1);
  return k;
}

// Outputs to someone else whose view tag does not match Alice's keys (255 in 256 do).
const std::vector<Output>& foreign_outputs() {
  static const std::vector<Output> outs = [] {
    const WalletKeys bob = keys_from(2);
    std::vector<Output> v;
    while (v.size() < 8) {
      auto made = stealth::create_output(bob.address(), 1000, {}, types::as_bytes(kTag));
      if (!made) std::abort();
      if (!stealth::scan_output(alice().scan_secret(), alice().address().spend_public, made->output)) {
        v.push_back(made->output);
      }
    }
    return v;
  }();
  return outs;
}

void rate(benchmark::State& state) {
  state.counters["outputs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CreateOutput(benchmark::State& state) {
  const Address to = alice().address();
  for (auto _ : state) benchmark::DoNotOptimize(stealth::create_output(to, 123456, types::as_bytes("memo"), types::as_bytes(kTag)));
  rate(state);
}
BENCHMARK(BM_CreateOutput)->Unit(benchmark::kMicrosecond);

void BM_CreateOutput_ReferenceRangeProofAlone(benchmark::State& state) {
  const Scalar blind = Scalar::from_u64(987654321);
  for (auto _ : state) benchmark::DoNotOptimize(rangeproof::prove(123456, blind, types::as_bytes(kTag)));
  rate(state);
}
BENCHMARK(BM_CreateOutput_ReferenceRangeProofAlone)->Unit(benchmark::kMicrosecond);

void BM_ScanOwnOutput(benchmark::State& state) {
  auto made = stealth::create_output(alice().address(), 123456, types::as_bytes("memo"), types::as_bytes(kTag));
  const Scalar& a = alice().scan_secret();
  const types::Bytes32 spend = alice().address().spend_public;
  for (auto _ : state) benchmark::DoNotOptimize(stealth::scan_output(a, spend, made->output));
  rate(state);
}
BENCHMARK(BM_ScanOwnOutput)->Unit(benchmark::kMicrosecond);

void BM_ScanForeignOutput(benchmark::State& state) {
  const auto& outs = foreign_outputs();
  const Scalar& a = alice().scan_secret();
  const types::Bytes32 spend = alice().address().spend_public;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stealth::scan_output(a, spend, outs[i]));
    i = (i + 1) % outs.size();
  }
  rate(state);
}
BENCHMARK(BM_ScanForeignOutput)->Unit(benchmark::kMicrosecond);

// A wallet's scan: the spend key decoded once, outside the loop.
void BM_ScanForeignOutput_DecodedKey(benchmark::State& state) {
  const auto& outs = foreign_outputs();
  const Scalar& a = alice().scan_secret();
  const Point spend = *Point::decode(alice().address().spend_public);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stealth::scan_output(a, spend, outs[i]));
    i = (i + 1) % outs.size();
  }
  rate(state);
}
BENCHMARK(BM_ScanForeignOutput_DecodedKey)->Unit(benchmark::kMicrosecond);

// A wallet's scan as it runs: chunks of 64 outputs, their keys decoded together and
// multiplied four at a time where the processor has AVX2. The rate is per output.
void BM_ScanForeignOutputs_Chunk(benchmark::State& state) {
  const auto& outs = foreign_outputs();
  const Scalar& a = alice().scan_secret();
  const Point spend = *Point::decode(alice().address().spend_public);
  std::vector<const Output*> run;
  for (size_t i = 0; i < 64; ++i) run.push_back(&outs[i % outs.size()]);
  std::vector<std::optional<stealth::ScannedOutput>> found(run.size());
  for (auto _ : state) {
    stealth::scan_outputs(a, spend, run, found);
    benchmark::DoNotOptimize(found);
  }
  state.counters["outputs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * run.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanForeignOutputs_Chunk)->Unit(benchmark::kMicrosecond);

// The same work with libsodium's group code: decode the spend key, a·R (which decodes
// R), and the shared-secret and view-tag hashes.
void BM_ScanForeignOutput_ReferenceLibsodium(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const auto& outs = foreign_outputs();
  const types::Bytes32 a = alice().scan_secret().to_bytes();
  const types::Bytes32 spend = alice().address().spend_public;
  size_t i = 0;
  for (auto _ : state) {
    types::Bytes32 dh;
    bool ok = crypto_core_ristretto255_is_valid_point(spend.data()) == 1 &&
              crypto_scalarmult_ristretto255(dh.data(), a.data(), outs[i].ephemeral_pk.data()) == 0;
    Digest shared = hash_multi("quintaros:stealth:shared:v2", {dh});
    Digest tag = hash_multi("quintaros:stealth:viewtag:v3", {shared});
    benchmark::DoNotOptimize(ok && tag[0] == outs[i].view_tag);
    i = (i + 1) % outs.size();
  }
  rate(state);
}
BENCHMARK(BM_ScanForeignOutput_ReferenceLibsodium)->Unit(benchmark::kMicrosecond);

// The reference of the decoded-key scan: a·R and the two hashes, no spend-key check.
void BM_ScanForeignOutput_ReferenceLibsodiumDecodedKey(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const auto& outs = foreign_outputs();
  const types::Bytes32 a = alice().scan_secret().to_bytes();
  size_t i = 0;
  for (auto _ : state) {
    types::Bytes32 dh;
    bool ok = crypto_scalarmult_ristretto255(dh.data(), a.data(), outs[i].ephemeral_pk.data()) == 0;
    Digest shared = hash_multi("quintaros:stealth:shared:v2", {dh});
    Digest tag = hash_multi("quintaros:stealth:viewtag:v3", {shared});
    benchmark::DoNotOptimize(ok && tag[0] == outs[i].view_tag);
    i = (i + 1) % outs.size();
  }
  rate(state);
}
BENCHMARK(BM_ScanForeignOutput_ReferenceLibsodiumDecodedKey)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quintaros::crypto
