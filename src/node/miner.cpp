/*
 * Mines blocks for the node in repeated passes. mine_pass takes its readings and builds a template
 * under the node-state lock, searches for a nonce without it, then takes the lock again and
 * repeats the clock, catch-up and tip checks before applying the block, because the node kept
 * running meanwhile. The tip counter and clock tick read at the start of a pass are what its
 * search is measured against. mining_loop turns each outcome into a wait, an immediate new pass or
 * the end of the thread.
 */
#include "node/miner.h"

#include <algorithm>
#include <random>

#include "crypto/pow.h"
#include "node/log_targets.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

constexpr unsigned kMaxMiningThreads = 64;

// Saturates at zero: since(100, 160) is 0, where plain unsigned subtraction would wrap to a huge
// number. A clock set backwards therefore does not count as a jump.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The comparison is strict: with a limit of 60, a tick 60 seconds old passes and one 61 seconds
// old is a jump.
bool clock_jumped(const NodeInner& inner, uint64_t now) {
  return since(now, inner.last_clock_tick) > inner.ages.clock_jump_seconds;
}


}  // namespace

PassOutcome mine_pass(NodeState& node, Shutdown& shutdown, uint64_t start_nonce, const MinerHooks& hooks) {
  NodeInner& inner = node.inner;
  bool enabled = false;
  uint64_t tip_seen = 0;
  uint64_t tick_seen = 0;
  {
    NodeLock lock(node);
    const uint64_t now = inner.now();
    if (clock_jumped(inner, now)) apply_clock_jump(inner, now);
    enabled = inner.mining_enabled->load();
    // Read before the template is built, so a counter change between here and the search already
    // makes the stop check true.
    tip_seen = inner.tip_counter->load();
    tick_seen = inner.last_clock_tick;
  }
  if (!enabled) return PassOutcome::Disabled;

  {
    // A block mined now could not be saved, and a kill would lose it with every other
    // unsaved block: wait for a save to succeed (the persist thread retries).
    NodeLock lock(node);
    if (inner.last_save_error) {
      log_debug(fmt::format("holding off mining \u2014 the chain cannot be saved: {}", *inner.last_save_error));
      inner.mining_state = MiningState::SaveFailed;
      return PassOutcome::SaveFailed;
    }
  }

  {
    NodeLock lock(node);
    const auto [behind, gap] = catchup_behind(inner, inner.now());
    if (behind) {
      log_debug(fmt::format("holding off mining \u2014 {} block(s) behind a peer", gap));
      inner.mining_state = MiningState::HoldingOff;
      return PassOutcome::HeldBack;
    }
  }

  std::optional<consensus::BlockTemplate> tmpl;
  {
    NodeLock lock(node);
    if (inner.miner_address) {
      auto built = inner.chain.build_template_filtering(*inner.miner_address, inner.mempool.select_for_block(), inner.now());
      if (!built) {
        types::log_event(types::LogLevel::Warn, kRuntimeTarget, fmt::format("template: {}", built.error().to_string()));
      } else {
        // The second half of the result holds the ids of pool transactions the template could not
        // use. Dropping them keeps the next pass from selecting them again.
        if (!built->second.empty()) {
          const size_t removed = inner.mempool.drop_ids(built->second);
          types::log_event(types::LogLevel::Warn, kRuntimeTarget,
                    fmt::format("dropped {} unusable transaction(s) from the mempool; mining continues", removed));
        }
        tmpl = std::move(built->first);
      }
    }
    // Reached without a miner address as well as after a refused template, since both leave tmpl
    // empty.
    if (!tmpl) {
      inner.mining_state = MiningState::NoTemplate;
      return PassOutcome::NoTemplate;
    }
    inner.mining_state = MiningState::Mining;
  }

  const auto preimage = tmpl->block.header.pow_preimage();
  crypto::pow::PowParams params;
  // The shared pointers are copied under the lock, so the stop check can read the live atomics
  // during the search without taking it.
  std::shared_ptr<std::atomic<bool>> mining_enabled;
  std::shared_ptr<std::atomic<uint64_t>> hash_counter;
  std::shared_ptr<std::atomic<uint64_t>> tip_counter;
  const types::Clock* clock = nullptr;
  size_t threads = 1;
  uint64_t jump_seconds = 0;
  {
    NodeLock lock(node);
    params = crypto::pow::PowParams::for_network(inner.network);
    mining_enabled = inner.mining_enabled;
    hash_counter = inner.hash_counter;
    tip_counter = inner.tip_counter;
    clock = inner.clock;
    jump_seconds = inner.ages.clock_jump_seconds;
    // A setting of 0 still searches on one thread, and 200 is cut to 64.
    threads = std::clamp<unsigned>(inner.mining_threads->load(), 1, kMaxMiningThreads);
  }

  const auto stop = [&] {
    const uint64_t now = clock->now_unix();
    return since(now, tick_seen) > jump_seconds || shutdown.requested() || tip_counter->load() != tip_seen ||
           !mining_enabled->load();
  };
  const auto found = crypto::pow::mine_parallel(std::span<const uint8_t>(preimage.bytes), tmpl->block.header.difficulty, start_nonce, params, threads,
                                                stop, hash_counter.get());
  // The loop starts over at once. If the stop request or the mining switch ended the search, the
  // loop condition or the next pass's enabled check picks that up.
  if (!found) return PassOutcome::SearchStopped;
  if (shutdown.requested()) return PassOutcome::Shutdown;
  if (hooks.after_search) hooks.after_search();

  consensus::Block block = tmpl->block;
  block.header.nonce = found->nonce;
  // Held from here through adopt_tip, so no other holder of the lock can move the chain between
  // the checks below and the block's application.
  NodeLock lock(node);
  if (shutdown.requested()) return PassOutcome::Shutdown;
  const uint64_t now = inner.now();
  if (clock_jumped(inner, now)) {
    apply_clock_jump(inner, now);
    log_debug("discarding block found after a clock jump");
    return PassOutcome::DiscardedJump;
  }
  if (catchup_behind(inner, now).first) {
    log_debug("discarding block found while we should not have been mining");
    return PassOutcome::DiscardedBehind;
  }
  // A nonce can turn up just as the tip moves, before the stop check sees the new counter, so the
  // parent hash decides whether the block still fits.
  if (inner.chain.tip_hash() != block.header.prev_hash) {
    log_debug("template went stale before submission, discarding");
    return PassOutcome::DiscardedStale;
  }
  if (auto applied = inner.chain.apply_block_inner(block, now, std::nullopt); !applied) {
    types::log_event(types::LogLevel::Warn, kRuntimeTarget, fmt::format("our own block was rejected: {}", applied.error().to_string()));
    return PassOutcome::Rejected;
  }
  // A failed save is kept, and holds the next pass until a save succeeds.
  const uint64_t ticket = inner.adopt_tip(TipChange{.applied = std::span(&block, 1),
                                                    .expire_pool_at = now,
                                                    .count_found = true,
                                                    .note = fmt::format("mined block {} hash={} kernels={} difficulty={}",
                                                                        block.header.height, block.hash().to_string(),
                                                                        block.body.kernels.size(),
                                                                        block.header.difficulty),
                                                    .announce = &block});
  // The pointer is copied so that the wait can follow the unlock. Waiting with the lock held would
  // stall every thread that needs the node state until the save ended.
  const auto saves = inner.saves;
  lock.unlock();
  // The next pass must see this block's save end, or it would mine on past a failure.
  saves->wait(ticket);
  return PassOutcome::Applied;
}

void mining_loop(ThreadJob job) {
  const Timings& timings = job.timings;
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  const NodeRef& node = job.node;
  {
    const unsigned t = std::max(1u, node->inner.mining_threads->load());
    const uint64_t m = crypto::pow::PowParams::for_network(job.network).memory_kib;
    // memory_kib is per thread: with 65536 KiB and 4 threads the line reads 64 MiB per thread and
    // 256 MiB total.
    types::log_event(types::LogLevel::Info, kRuntimeTarget,
              fmt::format("mining loop started \u2014 {} thread(s), {} MiB per thread, {} MiB total", t, m / 1024,
                          (m * 1024 * t) >> 20));
  }
  // Each pass gets a fresh random first nonce from this generator instead of starting again at a
  // fixed one.
  std::mt19937_64 rng(std::random_device{}());
  while (!shutdown->requested()) {
    switch (mine_pass(*node, *shutdown, rng())) {
      case PassOutcome::Disabled:
        if (shutdown->wait_timeout(timings.miner_off_wait)) return;
        break;
      case PassOutcome::HeldBack:
      case PassOutcome::SaveFailed:
      case PassOutcome::NoTemplate:
        if (shutdown->wait_timeout(timings.miner_hold_wait)) return;
        break;
      case PassOutcome::Shutdown: return;
      // A stopped search, a discarded or rejected block and an applied one all go straight to the
      // next pass.
      default: break;
    }
  }
}

}  // namespace quintaros::node
