/*
 * Loads the stored chain on its own thread, installs it in the node and only then opens the P2P
 * plane. While the replay runs, its progress callback publishes counts into node.inner and passes
 * a stop request back to the store. A failed or cancelled load returns early, leaving the node's
 * chain untouched and P2P unopened.
 */
#include "node/chain_load.h"

#include <algorithm>

#include "ledger/utxo.h"
#include "node/log_targets.h"
#include "node/peers/p2p_plane.h"
#include "types/log.h"
#include "types/progress.h"

namespace quintaros::node {

// Returning false cancels the replay. The request is tested again once the lock is held, because
// it may arrive during the wait.
bool record_load_progress(NodeState& node, const Shutdown& shutdown, uint64_t done, uint64_t total) {
  if (shutdown.requested()) return false;
  NodeLock lock(node);
  if (!shutdown.requested() && node.inner.loading) {
    node.inner.load_done = std::max<uint64_t>(done, 1);
    node.inner.load_total = total;
  }
  return !shutdown.requested();
}

void chain_load_thread(ChainLoadJob job) {
  types::log_event(types::LogLevel::Info, kRuntimeTarget, "loading chain from disk \u2014 RPC and the light API are already up");
  NodeState& node = *job.thread.node;
  const Shutdown& shutdown = *job.thread.shutdown;
  // The stop request cancels the replay: the store then installs nothing and leaves
  // the file as it was, so shutdown is not held up by a long load.
  types::ProgressMeter meter(*job.thread.clock, "loading chain", "blocks");
  auto loaded = job.store.load_or_new_with_progress(job.thread.dir, job.thread.network, [&](uint64_t done, uint64_t total) {
    if (auto line = meter.update(done, total)) types::log_event(types::LogLevel::Info, kRuntimeTarget, *line);
    return record_load_progress(node, shutdown, done, total);
  });
  if (!loaded) {
    // A failure during shutdown is logged quietly and not recorded as the node's last error.
    if (shutdown.requested()) {
      types::log_event(types::LogLevel::Debug, kRuntimeTarget, "shutdown requested while chain replay was failing");
      return;
    }
    types::log_event(types::LogLevel::Error, kRuntimeTarget, fmt::format("chain load failed: {}", loaded.error().message));
    NodeLock lock(node);
    if (!shutdown.requested()) node.inner.last_dial_error = fmt::format("chain load: {}", loaded.error().message);
    return;
  }
  if (shutdown.requested()) {
    types::log_event(types::LogLevel::Debug, kRuntimeTarget, "shutdown requested during chain replay");
    return;
  }
  // Read before loaded is moved from below; the log line after the lock needs both values.
  const uint64_t count = loaded->block_count();
  const std::string tip = loaded->tip_hash().to_string();
  {
    // The swap and its dependent fields change in one hold, so no reader sees the new chain still
    // marked as loading. durable is taken from the installed chain, and adopt_tip runs last, on
    // complete state.
    NodeLock lock(node);
    NodeInner& inner = node.inner;
    const auto tip_height = loaded->tip_height();
    inner.chain = std::move(*loaded);
    inner.chain.set_root_workers(ledger::utxo::default_root_workers());
    inner.durable = durable_tip_of(inner.chain);  // what the file just gave
    inner.loading = false;
    inner.load_done = count;
    inner.loading_tip = tip;
    // A tip at height 41 gives 42; a chain without a tip starts at 0.
    inner.ibd_next = tip_height ? *tip_height + 1 : 0;
    inner.adopt_tip(TipChange{});
  }
  if (shutdown.requested()) {
    types::log_event(types::LogLevel::Debug, kRuntimeTarget, "shutdown requested before opening P2P");
    return;
  }
  types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("chain ready ({} blocks, tip {}) \u2014 opening P2P", count, tip));
  spawn_p2p_plane(job.thread, std::move(job.listener), job.listen, job.mine);
}

}  // namespace quintaros::node
