// The tagged hash beside plain BLAKE3 of the same encoded message: the difference is the
// cost of the framing (laying out prefixes and parts).
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "crypto/blake3_lanes.h"
#include "crypto/hash.h"
#include "types/bytes.h"

namespace {

using namespace quintaros;

constexpr std::string_view kTag = "quintaros:kernel:v2";

// Splits `total` encoded bytes into two equal-ish parts under kTag.
std::vector<types::Bytes> parts_for(size_t total) {
  size_t body = total - 16 - kTag.size() - 2 * 8;
  return {types::Bytes(body / 2, 0x5a), types::Bytes(body - body / 2, 0xa5)};
}

types::Bytes encode(const std::vector<types::Bytes>& parts) {
  types::Bytes m;
  auto put = [&](types::ByteSpan b) { m.insert(m.end(), b.begin(), b.end()); };
  put(types::le64(kTag.size()));
  put(types::as_bytes(kTag));
  put(types::le64(parts.size()));
  for (const types::Bytes& p : parts) {
    put(types::le64(p.size()));
    put(p);
  }
  return m;
}

void BM_HashMulti(benchmark::State& state) {
  const auto parts = parts_for(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = crypto::hash_multi(kTag, {types::ByteSpan(parts[0]), types::ByteSpan(parts[1])});
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_HashMulti)->Arg(64)->Arg(1000);

void BM_PlainBlake3OfEncodedMessage(benchmark::State& state) {
  const types::Bytes m = encode(parts_for(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto d = crypto::blake3(m);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_PlainBlake3OfEncodedMessage)->Arg(64)->Arg(1000);

}  // namespace

// A Merkle level of 4096 inner nodes on each lane path, beside hash_multi one node at a
// time: the per-node figure is what the UTXO root's fold costs.
void BM_PairHashLevel(benchmark::State& state) {
  const auto paths = crypto::supported_lane_paths();
  const int which = static_cast<int>(state.range(0));
  constexpr size_t kNodes = 4096;
  const crypto::PairHasher hasher("quintaros:merkle:v2");
  quintaros::types::Bytes in(64 * kNodes), out(32 * kNodes);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37);
  if (which >= 0 && static_cast<size_t>(which) >= paths.size()) {
    state.SkipWithError("path not supported here");
    return;
  }
  for (auto _ : state) {
    if (which < 0) {
      for (size_t i = 0; i < kNodes; ++i) {
        auto d = crypto::hash_multi("quintaros:merkle:v2", {quintaros::types::ByteSpan(in.data() + 64 * i, 32), quintaros::types::ByteSpan(in.data() + 64 * i + 32, 32)});
        std::copy(d.begin(), d.end(), out.begin() + static_cast<ptrdiff_t>(32 * i));
      }
    } else {
      hasher.hash(in.data(), out.data(), kNodes, paths[static_cast<size_t>(which)]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(which < 0 ? "hash_multi" : std::string(crypto::to_string(paths[static_cast<size_t>(which)])));
  state.counters["time_per_node"] = benchmark::Counter(
      static_cast<double>(kNodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PairHashLevel)->Arg(-1)->Arg(0)->Arg(1)->Arg(2);
