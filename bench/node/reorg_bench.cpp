// A reorganisation of depth 10, 100 and 500 through the chain's trial path, from the
// first block of the branch in hand to the splice (rewound copy, full verification of
// the branch on it, splice), beside a plain catch-up that applies the same blocks to a
// chain standing at the fork. The ratio is what taking blocks back costs on top of
// applying the new ones. Devnet chains with one payment a block, mined once per process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "../../tests/storage/chain_fixture.h"
#include "consensus/difficulty.h"
#include "types/fatal.h"

namespace {

namespace testing = quintaros::testing;
namespace consensus = quintaros::consensus;
using consensus::Block;
using consensus::Chain;

constexpr uint64_t kForkBlocks = 30;  // the fork block is height 29, past the binding fork
constexpr uint64_t kDeepest = 500;
constexpr uint64_t kSalt = 7;
constexpr uint64_t kBranchSpare = 40;

// The chain at the fork, the live chain's next kDeepest blocks and a longer branch off
// the fork block: a fork of depth d takes the first d live blocks and as many branch
// blocks as outweigh them (the branch's shifted timestamps retarget it a little lower,
// so one block more is not always enough).
struct Fixture {
  Chain base;
  std::vector<Block> live_blocks;
  std::vector<Block> branch;
  uint64_t now = 0;
};

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> f = [] {
    const auto wallet = testing::Wallet::from_byte(7);
    auto out = std::make_unique<Fixture>(Fixture{quintaros::storage::test_support::devnet_chain(kForkBlocks, true), {}, {}, 0});
    Chain live = out->base;
    quintaros::storage::test_support::extend_to(live, wallet, kForkBlocks + kDeepest, true, 0);
    out->live_blocks = live.blocks_from(kForkBlocks, kDeepest);
    Chain side = out->base;
    quintaros::storage::test_support::extend_to(side, wallet, kForkBlocks + kDeepest + kBranchSpare, true, kSalt);
    out->branch = side.blocks_from(kForkBlocks, kDeepest + kBranchSpare);
    out->now = testing::time_at(kForkBlocks + kDeepest + kBranchSpare) + kSalt + 60;
    return out;
  }();
  return *f;
}

// The live chain of a fork of `depth`, built once per depth.
const Chain& live_chain(uint64_t depth) {
  static std::map<uint64_t, Chain> chains;
  if (auto it = chains.find(depth); it != chains.end()) return it->second;
  const Fixture& f = fixture();
  Chain live = f.base;
  std::vector<Block> blocks(f.live_blocks.begin(), f.live_blocks.begin() + static_cast<std::ptrdiff_t>(depth));
  auto applied = live.try_ingest_blocks_prechecked(std::move(blocks), {}, f.now);
  if (!applied || *applied != depth) quintaros::types::fatal("bench: live chain not built");
  return chains.emplace(depth, std::move(live)).first->second;
}

// The shortest start of the branch with more work than the live chain's last `depth` blocks.
std::vector<Block> branch_of(uint64_t depth) {
  const Fixture& f = fixture();
  consensus::u128 replaced = 0;
  for (uint64_t i = 0; i < depth; ++i) replaced += consensus::block_work(f.live_blocks[i].header.difficulty);
  consensus::u128 added = 0;
  for (size_t n = 0; n < f.branch.size(); ++n) {
    added += consensus::block_work(f.branch[n].header.difficulty);
    if (added > replaced) return {f.branch.begin(), f.branch.begin() + static_cast<std::ptrdiff_t>(n + 1)};
  }
  quintaros::types::fatal("bench: the branch is too light");
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Timed: the reorganisation. Beside it, untimed by the framework, the catch-up of the
// same blocks; both are reported in milliseconds with their ratio.
void BM_ReorganiseBesideCatchUp(benchmark::State& state) {
  const auto depth = static_cast<uint64_t>(state.range(0));
  const Fixture& f = fixture();
  const Chain& live = live_chain(depth);
  const size_t length = branch_of(depth).size();
  double reorg_total = 0;
  double catchup_total = 0;
  for (auto _ : state) {
    Chain chain = live;
    auto blocks = branch_of(depth);
    const auto t0 = std::chrono::steady_clock::now();
    auto trial = chain.prepare_suffix_trial(kForkBlocks - 1);
    if (!trial) quintaros::types::fatal("bench: trial not prepared: " + trial.error().to_string());
    auto outcome = Chain::finish_suffix(std::move(*trial), std::move(blocks), f.now);
    if (const auto* refused = std::get_if<consensus::ConsensusError>(&outcome))
      quintaros::types::fatal("bench: branch refused: " + refused->to_string());
    auto* reorg = std::get_if<consensus::SuffixReorg>(&outcome);
    if (reorg == nullptr) quintaros::types::fatal("bench: branch not heavier");
    if (!chain.splice_suffix(std::move(*reorg))) quintaros::types::fatal("bench: splice refused");
    const double reorg_seconds = seconds_since(t0);
    state.SetIterationTime(reorg_seconds);
    reorg_total += reorg_seconds;
    if (chain.tip_hash() != f.branch[length - 1].hash()) quintaros::types::fatal("bench: wrong tip after the splice");

    Chain plain = f.base;
    auto same = branch_of(depth);
    const auto t1 = std::chrono::steady_clock::now();
    auto applied = plain.try_ingest_blocks_prechecked(std::move(same), {}, f.now);
    catchup_total += seconds_since(t1);
    if (!applied || *applied != length) quintaros::types::fatal("bench: catch-up refused");
    benchmark::DoNotOptimize(plain);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["blocks"] = static_cast<double>(length);
  state.counters["reorg_ms"] = reorg_total / n * 1e3;
  state.counters["catchup_ms"] = catchup_total / n * 1e3;
  state.counters["ratio"] = catchup_total > 0 ? reorg_total / catchup_total : 0;
}

BENCHMARK(BM_ReorganiseBesideCatchUp)
    ->Arg(10)
    ->Arg(100)
    ->Arg(kDeepest)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
