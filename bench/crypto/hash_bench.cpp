// The tagged hash beside plain BLAKE3 of the same encoded message: the difference is the
// cost of the framing (laying out prefixes and parts).
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "crypto/hash.h"
#include "types/bytes.h"

namespace {

using namespace quintaros;

constexpr std::string_view kTag = "quintaros:kernel:v2";

// Splits `total` encoded bytes into two equal-ish parts under kTag.
std::vector<Bytes> parts_for(size_t total) {
  size_t body = total - 16 - kTag.size() - 2 * 8;
  return {Bytes(body / 2, 0x5a), Bytes(body - body / 2, 0xa5)};
}

Bytes encode(const std::vector<Bytes>& parts) {
  Bytes m;
  auto put = [&](ByteSpan b) { m.insert(m.end(), b.begin(), b.end()); };
  put(le64(kTag.size()));
  put(as_bytes(kTag));
  put(le64(parts.size()));
  for (const Bytes& p : parts) {
    put(le64(p.size()));
    put(p);
  }
  return m;
}

void BM_HashMulti(benchmark::State& state) {
  const auto parts = parts_for(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto d = crypto::hash_multi(kTag, {ByteSpan(parts[0]), ByteSpan(parts[1])});
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_HashMulti)->Arg(64)->Arg(1000);

void BM_PlainBlake3OfEncodedMessage(benchmark::State& state) {
  const Bytes m = encode(parts_for(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto d = crypto::blake3(m);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * state.range(0)));
}
BENCHMARK(BM_PlainBlake3OfEncodedMessage)->Arg(64)->Arg(1000);

}  // namespace
