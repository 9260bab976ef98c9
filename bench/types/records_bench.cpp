// Compact write and text read of a record of 40 digests, beside nlohmann::json dumping and
// parsing the same text. Figures are bytes of JSON text per second.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "types/hash256.h"
#include "types/json_reader.h"
#include "types/json_writer.h"
#include "types/record.h"

namespace {

using namespace quintaros::types;

// Times writing and reading one fixed record through its field description, beside nlohmann::json
// doing the same on the same text. sample() feeds all four benchmarks, and each prepares its input
// before the loop, so only the conversion is timed.
struct Digests {
  std::vector<Hash256> items;
  bool operator==(const Digests&) const = default;
};
constexpr auto describe(std::type_identity<Digests>) { return record<Digests>("Digests", field("items", &Digests::items)); }

Digests sample() {
  Digests d;
  for (int i = 0; i < 40; ++i) {
    Hash256 h;
    // The bytes are the same on every run: i = 1, k = 2 gives 131 + 58 = 189. As 131 is odd, the
    // 40 first bytes all differ.
    for (int k = 0; k < 32; ++k) h.bytes[k] = static_cast<uint8_t>((i * 131 + k * 29) & 0xff);
    d.items.push_back(h);
  }
  return d;
}

void BM_RecordCompactWrite(benchmark::State& state) {
  const Digests d = sample();
  std::string out;
  for (auto _ : state) {
    // Emptied each pass because append_json adds to the end; out.size() after the loop is then one
    // record's length.
    out.clear();
    append_json(out, d);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_RecordCompactWrite);

void BM_NlohmannDump(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(to_json_string(sample()));
  size_t n = 0;
  for (auto _ : state) {
    // A new string each pass, so its allocation is timed too.
    std::string s = v.dump();
    n = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_NlohmannDump);

void BM_RecordTextRead(benchmark::State& state) {
  const std::string text = to_json_string(sample());
  for (auto _ : state) {
    auto d = from_json<Digests>(text);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordTextRead);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string text = to_json_string(sample());
  for (auto _ : state) {
    // Builds a generic value tree, not a typed Digests.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParse);

}  // namespace
