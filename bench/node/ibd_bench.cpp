// Initial download over loopback: a node with an empty chain fetches a devnet chain with
// transactions from one peer, through the real inbound session on one side and the
// real message loop and page step on the other. BM_InitialDownload is the 300-block
// chain, to read beside BM_StoreFullReload; BM_DownloadBesideReplay times a download and
// the store's full-verification reload of the same chain on the same cores in turn;
// BM_PageDecode reads one compact page of that chain's 10-transaction blocks on every
// processor beside the whole text read on one thread.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../../tests/storage/chain_fixture.h"
#include "ledger/utxo.h"
#include "node/persistence.h"
#include "p2p/codec.h"
#include "p2p/compact.h"
#include "support/cached_chain.h"
#include "support/loopback_download.h"
#include "support/paired.h"
#include "types/processors.h"

namespace {

namespace bench = quintaros::bench;
namespace fs = std::filesystem;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
using quintaros::types::fatal;
using quintaros::consensus::Chain;

constexpr uint64_t kBlocks = 300;

void BM_InitialDownload(benchmark::State& state) {
  const auto& source_chain = storage::test_support::devnet_chain(kBlocks, true);
  types::MapEnvironment env;
  uint64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::LoopbackPair nodes(source_chain, env);
    state.ResumeTiming();
    blocks += bench::loopback_download(nodes.source, nodes.target, kBlocks);
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("download from one loopback peer, 300 blocks with transactions");
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// The blocks and the record of a saved chain, without the installation id: a reload of
// the copy is a full verification.
void copy_foreign(const fs::path& from, const fs::path& to) {
  for (const char* name : {"blocks.bin", "chain-meta.json"}) {
    fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
  }
}

// Args: blocks, transactions a block. Each round downloads the chain into a fresh node
// (root workers and the persistence thread as the daemon has them) and reloads it from a fresh foreign copy with
// the store's default replay threads (every processor). "rate_ratio" is the download's
// rate over the replay's (median of the rounds); the CPU counters are the process's
// CPU seconds per round, the download's without the thread that served the pages
// (serve_cpu_s).
void BM_DownloadBesideReplay(benchmark::State& state) {
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto txs = static_cast<size_t>(state.range(1));
  const fs::path saved = bench::cached_chain(blocks, txs);
  storage::ChainStore store(bench::cached_chain_options(0));
  // The source's older bodies stay in its folder's chain file, which it serves from.
  bench::BenchDir source_dir;
  copy_foreign(saved, source_dir.path());
  std::optional<Chain> source;
  {
    auto loaded = store.load_or_new(source_dir.path(), types::NetworkId::Devnet);
    if (!loaded || loaded->block_count() != blocks) fatal("bench: the cached chain does not reload");
    source = std::move(*loaded);
  }
  types::MapEnvironment env;
  bench::PairedRounds rounds;
  double download_cpu = 0, replay_cpu = 0, serve_cpu = 0;
  for (auto _ : state) {
    bench::LoopbackPair nodes(*source, env);
    const auto& target = nodes.target;
    auto writer_stop = std::make_shared<quintaros::node::Shutdown>();
    {
      quintaros::node::NodeLock lock(*target);
      target->inner.chain.set_root_workers(quintaros::ledger::utxo::default_root_workers());
      target->inner.saves->attach();
    }
    std::thread writer([&] {
      quintaros::node::persist_loop(quintaros::node::ThreadJob{.node = target,
                                                               .shutdown = writer_stop,
                                                               .workers = nullptr,
                                                               .dir = nodes.target_dir.path(),
                                                               .clock = target->inner.clock});
    });
    bench::BenchDir dir;
    copy_foreign(saved, dir.path());
    uint64_t downloaded = 0;
    std::optional<Chain> replayed;
    double serve = 0, c0 = 0, c1 = 0, c2 = 0;
    rounds.round(
        [&] {
          c0 = process_cpu_seconds();
          downloaded = bench::loopback_download(nodes.source, nodes.target, blocks, &serve);
          c1 = process_cpu_seconds();
        },
        [&] {
          auto loaded = store.load_or_new(dir.path(), types::NetworkId::Devnet);
          c2 = process_cpu_seconds();
          if (loaded) replayed = std::move(*loaded);
        });
    writer_stop->request();
    target->inner.saves->wake();
    writer.join();
    if (downloaded != blocks || !replayed || replayed->tip_hash() != source->tip_hash()) fatal("bench: round failed");
    {
      quintaros::node::NodeLock lock(*nodes.target);
      if (nodes.target->inner.chain.tip_hash() != source->tip_hash()) fatal("bench: the download ended elsewhere");
    }
    download_cpu += c1 - c0 - serve;
    serve_cpu += serve;
    replay_cpu += c2 - c1;
  }
  rounds.report(state, "download_s", "replay_s", 1.0);
  const double n = static_cast<double>(state.iterations());
  state.counters["rate_ratio"] = 1.0 / state.counters["ratio"];
  state.counters["download_blocks_per_s"] = static_cast<double>(blocks) / state.counters["download_s"];
  state.counters["replay_blocks_per_s"] = static_cast<double>(blocks) / state.counters["replay_s"];
  state.counters["download_cpu_s"] = download_cpu / n;
  state.counters["replay_cpu_s"] = replay_cpu / n;
  state.counters["serve_cpu_s"] = serve_cpu / n;
  state.counters["download_cores"] = download_cpu / n / state.counters["download_s"];
  state.counters["replay_cores"] = replay_cpu / n / state.counters["replay_s"];
  state.SetLabel(std::to_string(blocks) + " blocks of " + std::to_string(txs) + " tx, " +
                 std::to_string(types::processor_count()) + " processors");
}

// A page as the download gets it: 46 blocks of 10 transactions, about 2.5 MB compact.
void BM_PageDecode(benchmark::State& state) {
  const fs::path saved = bench::cached_chain(1'000, 10);
  storage::ChainStore store(bench::cached_chain_options(0));
  bench::BenchDir dir;
  copy_foreign(saved, dir.path());
  auto chain = store.load_or_new(dir.path(), types::NetworkId::Devnet);
  if (!chain) fatal("bench: the cached chain does not reload");
  const auto blocks = chain->blocks_from(500, 46);
  auto line = quintaros::p2p::encode_line(quintaros::p2p::BorrowedBlocks{blocks}, true);
  if (!line) fatal("bench: the page does not encode");
  const std::string_view text(line->data(), line->size() - 1);
  const size_t threads = types::processor_count();
  bench::PairedRounds rounds;
  for (auto _ : state) {
    rounds.round(
        [&] {
          auto m = quintaros::p2p::decode_wire_text(text, quintaros::p2p::decode_budget(), threads);
          if (!m) fatal("bench: the page does not read");
        },
        [&] {
          auto m = quintaros::p2p::decode_wire_text(text, quintaros::p2p::decode_budget(), 1);
          if (!m) fatal("bench: the page does not read");
        });
  }
  rounds.report(state, "spread_ms", "whole_ms", 1e3);
  state.SetLabel(std::to_string(text.size()) + " bytes, " + std::to_string(threads) + " threads beside one");
}

}  // namespace

BENCHMARK(BM_PageDecode)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_InitialDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DownloadBesideReplay)
    ->Args({1'000, 10})
    ->Args({10'000, 1})
    ->ArgNames({"blocks", "txs"})
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();
