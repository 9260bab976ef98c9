// One "status" call end to end (a fresh loopback connection, the request line, the
// answer) on a node state of 10,000 blocks, beside the two pieces that dominate it under
// the node-state lock: the UTXO root and the supply check. And the background load rate
// of a chain this installation did not validate, beside the store's own full-verification
// reload of the same files.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/bench_dir.h"
#include "support/loopback.h"
#include "support/store_options.h"
#include "../../tests/storage/chain_fixture.h"
#include "node/node_handle.h"
#include "node/rpc/server.h"
#include "node/status_snapshot.h"
#include "storage/chain_store.h"
#include "types/fatal.h"

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;
namespace node = quintaros::node;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
using quintaros::consensus::Chain;
using quintaros::bench::program_store_options;
using namespace std::chrono_literals;

using quintaros::bench::BenchDir;

// Built on the first call and kept for the rest of the process, so the status benchmarks share one
// chain. Callers fetch it before their timed loop, which keeps the cost of building it out of the
// figures.
const Chain& long_chain() {
  static Chain chain = storage::test_support::linked_chain(10'000);
  return chain;
}

// Connects, sends one line, reads one line; empty on failure.
std::string call(uint16_t port, const std::string& line) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // A short send counts as a failure and skips the read. MSG_NOSIGNAL turns a connection closed by
  // the server into an error return; without it SIGPIPE could end the whole benchmark process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[65536];
    // TCP may deliver one answer in several pieces, so reading goes on until a newline has
    // arrived. A close or an error ends the loop with whatever came before it.
    while (reply.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// A chain of `blocks` linked blocks, one output each (none: the empty chain).
const Chain& chain_of(int64_t blocks) {
  // Both statics are built on the first call whatever size is asked for, so even a run with 0
  // blocks pays once for the 20,000-block chain, before its timed loop.
  static Chain empty = *Chain::new_fair(types::NetworkId::Devnet);
  static Chain twenty = storage::test_support::linked_chain(20'000);
  if (blocks == 0) return empty;
  if (blocks == 20'000) return twenty;
  return long_chain();
}

// The clock and network are set without taking the node lock, which works because no other thread
// holds the state yet.
node::NodeRef long_node(int64_t blocks) {
  auto state = std::make_shared<node::NodeState>(storage::ChainStore(program_store_options()), chain_of(blocks));
  state->inner.clock = &types::system_clock();
  state->inner.network = types::NetworkId::Devnet;
  return state;
}

void BM_StatusCall(benchmark::State& state) {
  auto node_state = long_node(state.range(0));
  auto shutdown = std::make_shared<node::Shutdown>();
  auto workers = std::make_shared<node::Workers>();
  const uint16_t port = quintaros::bench::free_loopback_port();
  types::MapEnvironment env;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // The result has two layers, an error or an empty value inside a success, and both must be ruled
  // out before the double dereference below.
  auto binding = node::bind_rpc(address, env);
  if (!binding || !*binding) {
    state.SkipWithError("cannot bind the RPC port");
    return;
  }
  // `env` is lent by address, so it has to outlive the server's use of it; the stop and join at
  // the end come before it goes out of scope.
  node::spawn_rpc(std::move(**binding), address,
                  node::ThreadJob{.node = node_state, .shutdown = shutdown, .workers = workers,
                                  .clock = node_state->inner.clock, .env = &env});
  // Waits for the server to answer anything at all, sleeping at most 200 times 10 ms, or 2 s, so
  // that its start-up does not count in the first timed call.
  for (int i = 0; i < 200 && call(port, "{\"method\":\"banner\"}\n").empty(); ++i) std::this_thread::sleep_for(10ms);
  for (auto _ : state) {
    if (call(port, "{\"method\":\"status\",\"id\":1}\n").find("\"tip\"") == std::string::npos)
      state.SkipWithError("no status");
  }
  shutdown->request();
  (void)workers->join_all_bounded(5s);
  state.SetLabel(fmt::format("status over RPC, {} blocks", state.range(0)));
}

void BM_StatusUtxoRoot(benchmark::State& state) {
  const Chain& chain = long_chain();
  for (auto _ : state) benchmark::DoNotOptimize(node::utxo_root_hex(chain));
  state.SetLabel("UTXO root alone");
}

void BM_StatusSupplyCheck(benchmark::State& state) {
  const Chain& chain = long_chain();
  for (auto _ : state) benchmark::DoNotOptimize(chain.verify_supply());
  state.SetLabel("supply check alone");
}

// The 300-block chain with transactions, saved once with another installation's record.
const BenchDir& foreign_chain() {
  static BenchDir dir;
  static bool saved = [] {
    if (!storage::ChainStore(program_store_options()).save(dir.path(), storage::test_support::devnet_chain(300, true)))
      quintaros::types::fatal("bench: save failed");
    // Written after the save, so that this id is the one left in the folder.
    std::ofstream(dir.path() / "install-id") << std::string(64, 'e');
    return true;
  }();
  (void)saved;
  return dir;
}

// Gives each caller its own folder, so whatever a node or store writes there leaves the shared one
// as it was saved.
BenchDir copy_of(const fs::path& from) {
  BenchDir dir;
  for (const char* name : {"blocks.bin", "chain-meta.json", "install-id"}) fs::copy_file(from / name, dir.path() / name);
  return dir;
}

void BM_BackgroundLoad(benchmark::State& state) {
  uint64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir = copy_of(foreign_chain().path());
    // The seams point at this environment, so it is declared before the handle and destroyed after
    // it.
    types::MapEnvironment env;
    node::NodeSeams seams;
    seams.files = &storage::Env::posix();
    seams.env = &env;
    seams.clock = &types::system_clock();
    node::NodeConfig cfg;
    cfg.datadir = dir.path();
    // Port 0 lets the system pick a free port. The RPC address gets a port chosen beforehand.
    cfg.listen = "127.0.0.1:0";
    cfg.rpc_listen = "127.0.0.1:" + std::to_string(quintaros::bench::free_loopback_port());
    cfg.proxy = "off";
    state.ResumeTiming();
    // The timed part runs from here until `loading` turns false. The 1 ms sleep between polls can
    // add about that much to each round.
    auto handle = node::NodeHandle::start(cfg, seams);
    if (!handle) {
      state.SkipWithError(handle.error().message.c_str());
      break;
    }
    while (handle->status_snapshot().loading) std::this_thread::sleep_for(1ms);
    blocks += handle->status_snapshot().blocks;
    state.PauseTiming();
    (void)handle->shutdown();
    // The library expects a running timer when the loop comes round or ends, so the pause around
    // the shutdown must be closed here.
    state.ResumeTiming();
  }
  // The rate divides the sum over all iterations by the total time: two loads of 300 blocks in 3 s
  // would give 200 blocks per second.
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("node background load, 300 blocks");
}

void BM_StoreFullReload(benchmark::State& state) {
  BenchDir dir = copy_of(foreign_chain().path());
  storage::ChainStore store(program_store_options());
  uint64_t blocks = 0;
  for (auto _ : state) {
    // The loaded chain lives for one iteration, so its destruction is timed along with the load.
    auto chain = store.load_or_new(dir.path(), types::NetworkId::Devnet);
    if (!chain) state.SkipWithError(chain.error().message.c_str());
    blocks += chain ? chain->block_count() : 0;
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("store full-verification reload, 300 blocks");
}

}  // namespace

// These sizes match the cases in `chain_of`, which answers any other number with the 10,000-block
// chain while the label prints the number asked for; a new size needs its own case there. Real
// time is used because the server works on other threads, whose CPU time the calling thread's
// clock would miss.
BENCHMARK(BM_StatusCall)->Arg(0)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusUtxoRoot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StatusSupplyCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
// The main thread mostly sleeps while the node loads, so only real time reflects the load.
BENCHMARK(BM_BackgroundLoad)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StoreFullReload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
