// The till's replay of a devnet chain with transactions, in blocks per second, beside the
// chain store's full-verification reload of the same chain: both run every check a block
// gets from a peer (proof of work, range proofs, signatures, UTXO root), so the figure to
// read is their ratio. The till fetches its pages over a real loopback connection from a
// scripted node, as it would from quintarosd; the store reads its own file. The store is
// shown with one proof-of-work thread (the till's one thread) and with eight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/bench_dir.h"
#include "../../tests/storage/chain_fixture.h"
#include "support/scripted_node.h"
#include "quintaros-till/node_rpc.h"
#include "quintaros-till/replay.h"
#include "storage/chain_store.h"
#include "types/environment.h"
#include "types/fatal.h"

namespace {

using quintaros::consensus::Chain;
namespace storage = quintaros::storage;
namespace till_app = quintaros::till_app;
namespace types = quintaros::types;

constexpr uint64_t kBlocks = 300;

const Chain& chain() { return storage::test_support::devnet_chain(kBlocks, true); }

using quintaros::bench::BenchDir;

storage::StoreOptions options(size_t threads) {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  o.replay_threads = threads;
  return o;
}

void BM_TillReplay(benchmark::State& state) {
  quintaros::wallet::testing::FakeChain served;
  served.blocks().assign(chain().blocks().begin(), chain().blocks().end());
  quintaros::wallet::testing::ScriptNode node(
      [&](const nlohmann::json& req, const std::string&) { return served.answer(req); });
  const std::string address = node.address();
  const types::MapEnvironment env;
  const till_app::NodeCall call = [&](std::string_view method, const types::JsonAny& params) {
    return till_app::rpc(address, method, params, env);
  };
  const till_app::PageCall pages = [&](uint64_t from, uint64_t limit) { return till_app::rpc_page(address, from, limit, env); };
  const auto key = quintaros::crypto::ViewKey::from_wallet(quintaros::testing::Wallet::from_byte(9).keys);
  uint64_t blocks = 0;
  for (auto _ : state) {
    auto r = till_app::replay(call, pages, key, types::system_clock());
    if (!r) state.SkipWithError(r.error().message().c_str());
    blocks += r ? r->tip + 1 : 0;
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("till replay over RPC");
}

void BM_StoreFullVerificationReload(benchmark::State& state) {
  BenchDir saved, dir;
  if (!storage::ChainStore(options(1)).save(saved.path(), chain())) quintaros::types::fatal("bench: save failed");
  // Another installation's record: nothing is trusted, every block is verified.
  for (const char* name : {"blocks.bin", "chain-meta.json"})
    std::filesystem::copy_file(saved.path() / name, dir.path() / name);
  storage::ChainStore store(options(static_cast<size_t>(state.range(0))));
  uint64_t blocks = 0;
  for (auto _ : state) {
    auto loaded = store.load_or_new(dir.path(), types::NetworkId::Devnet);
    if (!loaded) state.SkipWithError(loaded.error().message.c_str());
    blocks += loaded ? loaded->block_count() : 0;
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("store full verification, " + std::to_string(state.range(0)) + " pow threads");
}

}  // namespace

BENCHMARK(BM_TillReplay)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_StoreFullVerificationReload)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
