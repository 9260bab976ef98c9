// "status" answered while the node takes a download at full speed: a client due to call
// every 0.5 ms during a loopback download of a 1,000-block devnet chain into a directory
// on the real file system, each call timed from when it was due.
// First argument: 0 saves every page in the thread that applied it, under the node-state
// lock (a node without its persistence thread); 1 hands the saves to the persistence
// thread. Second: 0 coinbase-only blocks, 1 blocks with transactions. Read
// status_p99_us of the two save modes on the same chain: the first includes the chain
// file's syncs; both include the pages' application, which takes the lock either way.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../../tests/storage/chain_fixture.h"
#include "node/persistence.h"
#include "node/rpc/dispatch.h"
#include "support/loopback_download.h"

namespace {

namespace bench = quintaros::bench;
namespace node = quintaros::node;
namespace storage = quintaros::storage;
namespace types = quintaros::types;

constexpr uint64_t kBlocks = 1000;
constexpr auto kInterval = std::chrono::microseconds(500);

double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

void BM_StatusDuringDownload(benchmark::State& state) {
  const bool writer_thread = state.range(0) == 1;
  const bool with_txs = state.range(1) == 1;
  const auto& source_chain = storage::test_support::devnet_chain(kBlocks, with_txs);
  types::MapEnvironment env;
  auto request = node::rpc::read_rpc_req(R"({"method":"status","id":1})");
  if (!request) quintaros::types::fatal("bench: status request");
  std::vector<double> latencies_us;
  uint64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench::LoopbackPair nodes(source_chain, env);
    const auto& target = nodes.target;
    auto writer_stop = std::make_shared<node::Shutdown>();
    std::thread writer;
    if (writer_thread) {
      {
        node::NodeLock lock(*target);
        target->inner.saves->attach();
      }
      writer = std::thread([&] {
        node::persist_loop(node::ThreadJob{.node = target, .shutdown = writer_stop, .workers = nullptr, .dir = nodes.target_dir.path(),
                                           .clock = target->inner.clock});
      });
    }
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      // Calls are due on a fixed schedule and each is timed from when it was due, so a
      // call held up by the lock also counts against the calls that fell due meanwhile.
      auto due = std::chrono::steady_clock::now();
      while (!done.load()) {
        std::this_thread::sleep_until(due);
        benchmark::DoNotOptimize(node::rpc::dispatch(*request, *target));
        const auto end = std::chrono::steady_clock::now();
        for (; due <= end; due += kInterval)
          latencies_us.push_back(std::chrono::duration<double, std::micro>(end - due).count());
      }
    });
    state.ResumeTiming();
    blocks += bench::loopback_download(nodes.source, target, kBlocks);
    state.PauseTiming();
    done = true;
    sampler.join();
    if (writer_thread) {
      writer_stop->request();
      target->inner.saves->wake();
      writer.join();
    }
    state.ResumeTiming();
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["status_p50_us"] = percentile(latencies_us, 0.50);
  state.counters["status_p90_us"] = percentile(latencies_us, 0.90);
  state.counters["status_p99_us"] = percentile(latencies_us, 0.99);
  state.counters["status_max_us"] = latencies_us.empty() ? 0 : latencies_us.back();
  state.counters["samples"] = static_cast<double>(latencies_us.size());
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(writer_thread ? "saves on the persistence thread" : "saves under the node-state lock") +
                 (with_txs ? ", blocks with transactions" : ", coinbase-only blocks"));
}

}  // namespace

BENCHMARK(BM_StatusDuringDownload)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
