// A reorganisation onto a heavier side branch offered block by block, from the first
// branch block to the splice (cache, walk, trial copy and rewind, verification, splice,
// pool clean-up, one save), beside a plain catch-up that applies the same blocks to a
// chain standing at the fork and saves it once. The difference is what taking blocks
// back costs on top of applying the new ones. Devnet chains with one payment a block.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/bench_dir.h"
#include "../../tests/storage/chain_fixture.h"
#include "node/node_inner.h"
#include "node/peers/side_branches.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/fatal.h"

namespace {

namespace fs = std::filesystem;
namespace node = quintaros::node;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
namespace testing = quintaros::testing;
using quintaros::consensus::Block;
using quintaros::consensus::Chain;

constexpr uint64_t kForkBlocks = 30;  // the fork block is height 29, past the binding fork
constexpr uint64_t kSalt = 7;

using quintaros::bench::BenchDir;

struct Fork {
  Chain base;                 // up to the fork block
  Chain live;                 // base plus `depth` blocks
  std::vector<Block> branch;  // depth + 1 blocks off the fork block, mined apart
};

const Fork& fork_of_depth(uint64_t depth) {
  static std::mutex mu;
  static std::map<uint64_t, Fork> forks;
  std::lock_guard lock(mu);
  if (auto it = forks.find(depth); it != forks.end()) return it->second;
  const auto wallet = testing::Wallet::from_byte(7);
  Chain base = storage::test_support::devnet_chain(kForkBlocks, true);
  Chain live = base;
  storage::test_support::extend_to(live, wallet, kForkBlocks + depth, true, 0);
  Chain side = base;
  storage::test_support::extend_to(side, wallet, kForkBlocks + depth + 1, true, kSalt);
  auto branch = side.blocks_from(kForkBlocks, depth + 1);
  return forks.emplace(depth, Fork{std::move(base), std::move(live), std::move(branch)}).first->second;
}

storage::StoreOptions options(const types::Clock& clock) {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &clock;
  o.environment = &types::system_environment();
  return o;
}

uint64_t after_branch(const Fork& f) { return testing::time_at(kForkBlocks + f.branch.size()) + kSalt + 60; }

void BM_ReorganiseOntoBranch(benchmark::State& state) {
  const Fork& f = fork_of_depth(static_cast<uint64_t>(state.range(0)));
  types::ManualClock clock(after_branch(f));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>();
    auto state_ref = std::make_shared<node::NodeState>(storage::ChainStore(options(clock)), f.live);
    node::NodeInner& in = state_ref->inner;
    in.clock = &clock;
    in.data_dir = dir->path();
    in.workers = std::make_shared<node::Workers>();
    auto blocks = f.branch;
    state.ResumeTiming();
    node::BranchOutcome last;
    for (auto& b : blocks) {
      node::NodeLock lock(*state_ref);
      last = node::consider_branch(*state_ref, lock, std::move(b), "198.51.100.7:17893");
    }
    state.PauseTiming();
    if (last.result != node::BranchResult::Adopted) quintaros::types::fatal("bench: branch not adopted: " + last.message);
    state_ref.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(f.branch.size());
}

void BM_CatchUpSameBlocks(benchmark::State& state) {
  const Fork& f = fork_of_depth(static_cast<uint64_t>(state.range(0)));
  types::ManualClock clock(after_branch(f));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<BenchDir>();
    storage::ChainStore store(options(clock));
    Chain chain = f.base;
    auto blocks = f.branch;
    state.ResumeTiming();
    for (auto& b : blocks) {
      if (auto r = chain.apply_block_inner(std::move(b), clock.now_unix(), std::nullopt); !r)
        quintaros::types::fatal("bench: catch-up refused: " + r.error().to_string());
    }
    if (auto saved = store.save(dir->path(), chain); !saved) quintaros::types::fatal("bench: save failed");
    state.PauseTiming();
    dir.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(f.branch.size());
}

BENCHMARK(BM_ReorganiseOntoBranch)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CatchUpSameBlocks)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
