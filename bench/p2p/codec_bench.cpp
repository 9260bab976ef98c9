// Encoding and decoding a 128-block page (a get_blocks answer) in plain and in compact
// form, beside nlohmann::json writing and parsing the same plain text. Figures in MB/s of
// the line (read the plain and compact rows against the nlohmann rows).
//
// The blocks come from a real devnet template: a coinbase output with its range proof and
// kernel, plus four more outputs and kernels copied in, about what a block with a few
// payments carries. Nothing is mined; nothing in a codec looks at the proof of work.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "p2p/codec.h"
#include "types/fatal.h"
#include "types/json_writer.h"

namespace {

using namespace quintaros;

const std::vector<consensus::Block>& page() {
  static const std::vector<consensus::Block> blocks = [] {
    auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
    if (!chain) types::fatal("bench: no devnet chain");
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    auto keys = crypto::WalletKeys::from_seed(seed);
    auto tmpl = chain->build_template(keys.address(), {}, 1'700'000'060);
    if (!tmpl) types::fatal("bench: no template");
    consensus::Block b = tmpl->block;
    for (int i = 0; i < 4; ++i) {
      b.body.outputs.push_back(b.body.outputs.at(0));
      b.body.kernels.push_back(b.body.kernels.at(0));
    }
    std::vector<consensus::Block> out;
    for (uint64_t h = 0; h < 128; ++h) {
      out.push_back(b);
      out.back().header.height = h;
      out.back().header.nonce = h * 7919;
    }
    return out;
  }();
  return blocks;
}

const std::string& line(bool compact) {
  static const std::string plain = *p2p::encode_line(p2p::BorrowedBlocks{page()}, false);
  static const std::string packed = *p2p::encode_line(p2p::BorrowedBlocks{page()}, true);
  return compact ? packed : plain;
}

void Encode(benchmark::State& state, bool compact) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto l = p2p::encode_line(p2p::BorrowedBlocks{page()}, compact);
    if (!l) types::fatal("bench: encode failed");
    bytes += l->size();
    benchmark::DoNotOptimize(l->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["line_bytes"] = static_cast<double>(line(compact).size());
}

void Decode(benchmark::State& state, bool compact) {
  const std::string& l = line(compact);
  for (auto _ : state) {
    auto m = p2p::decode_line(l);
    const p2p::Blocks* b = m ? m->get_if<p2p::Blocks>() : nullptr;
    if (b == nullptr || b->blocks.size() != 128) types::fatal("bench: decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(l.size() * state.iterations()));
}

// The reference: nlohmann::json on the same plain text, parsed to its own tree and
// written back from it.
void NlohmannParse(benchmark::State& state) {
  const std::string& l = line(false);
  for (auto _ : state) {
    auto j = nlohmann::json::parse(l);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(l.size() * state.iterations()));
}

void NlohmannDump(benchmark::State& state) {
  const auto j = nlohmann::json::parse(line(false));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = j.dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK_CAPTURE(Encode, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, compact, true)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, compact, true)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace
