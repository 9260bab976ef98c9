/*
 * Moves the chain, the peer file and the clock readings between memory and disk. Each chain save
 * ends in write_round, which copies state under the node-state lock, writes the copy without it,
 * then locks again to record the outcome and settle requests. Callers take the queue's writer
 * guard before that lock. persist_loop drives the saves until the stop, and final_save turns a
 * failed last save into an error that counts the missing blocks.
 */
#include "node/persistence.h"

#include "node/log_targets.h"
#include "storage/chain_image.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

// A save round by a thread that is already the writer.
std::expected<void, storage::StorageError> write_round(NodeState& node) {
  NodeInner& inner = node.inner;  // store and data_dir are fixed after start
  // Read before the lock is taken; the caller's writer guard keeps other rounds from changing the
  // file until the save below has ended.
  const auto saved = inner.store.saved_chain(inner.data_dir);
  SaveQueue::Taken taken;
  storage::ChainImage image;
  DurableTip saved_tip;
  {
    NodeLock lock(node);
    // The placeholder of a background load is never written over the file being loaded.
    if (inner.loading) return {};
    // The requests and the image are taken in one hold of the lock, so the image covers each
    // request taken. A later request waits for the next round.
    taken = inner.saves->take();
    inner.prune_for_save();
    image = storage::image_after(inner.chain, saved);
    // Worked out from the same chain as the image, since the chain may have grown by the time the
    // write ends.
    saved_tip = durable_tip_of(inner.chain);
  }
  auto written = inner.store.save(inner.data_dir, image);
  NodeLock lock(node);
  inner.keep_save_outcome(written, std::move(saved_tip));
  inner.after_save(taken.after);
  // Runs after a failed write too, so that threads waiting for their tickets are released either
  // way, and comes after the outcome is kept.
  inner.saves->settle(taken.upto);
  return written;
}

}  // namespace

std::expected<void, storage::StorageError> save_round(NodeState& node) {
  const auto saves = node.inner.saves;
  const auto writer = saves->writing();
  return write_round(node);
}

void save_owed(NodeState& node, uint64_t ticket) {
  const auto saves = node.inner.saves;
  const auto writer = saves->writing();
  // Checked only once this thread is the writer: the round it waited for may have settled the
  // ticket. With ticket 7 and settled() at 7 nothing is written.
  if (saves->settled() < ticket) (void)write_round(node);
}

void persist_pass(NodeState& node, const std::filesystem::path& dir) {
  // The outcome is not looked at here, so the peer file is written even when the chain save
  // failed.
  save_round(node);
  std::string peers;
  {
    NodeLock lock(node);
    peers = node.inner.peer_file_text();
  }
  write_peer_file(node.inner.store.env(), dir, peers);
}

namespace {

// Blocks of the chain past the ones `meta` says the chain file holds.
uint64_t blocks_past(const NodeInner& inner, const std::optional<storage::ChainMeta>& meta) {
  const uint64_t count = inner.chain.block_count();
  uint64_t held = 0;
  // A count of 0 would wrap in the subtraction below, and a count above the chain's has no block
  // to compare. With 120 blocks and a record of 100 whose tip matches height 99, the answer is 20;
  // if the tip differs, it is 120.
  if (meta && meta->block_count > 0 && meta->block_count <= count) {
    const auto tip = inner.chain.hash_at(meta->block_count - 1);
    if (tip && tip->to_string() == meta->validated_tip) held = meta->block_count;
  }
  return count - held;
}

}  // namespace

uint64_t blocks_not_in_file(const NodeInner& inner) { return blocks_past(inner, inner.store.read_meta(inner.data_dir)); }

std::expected<void, NodeError> final_save(NodeState& node) {
  const auto saved = save_round(node);
  if (saved) return {};
  NodeInner& inner = node.inner;
  const auto meta = inner.store.read_meta(inner.data_dir);
  uint64_t missing = 0;
  {
    NodeLock lock(node);
    missing = blocks_past(inner, meta);
  }
  NodeError e = NodeError::from_storage(saved.error());
  e.message = fmt::format("chain not saved at shutdown, {} block(s) not in the chain file: {}", missing,
                          saved.error().message);
  types::log_event(types::LogLevel::Error, kRuntimeTarget, e.message);
  return std::unexpected(std::move(e));
}

void clock_tick(NodeState& node) {
  NodeLock lock(node);
  NodeInner& inner = node.inner;
  const uint64_t now = inner.now();
  // A clock set back gives a step of 0 instead of a wrapped value: from 1000 to 990 no jump is
  // seen, and 990 becomes the new reference.
  const uint64_t step = now > inner.last_clock_tick ? now - inner.last_clock_tick : 0;
  if (step > inner.ages.clock_jump_seconds) apply_clock_jump(inner, now);
  else inner.last_clock_tick = now;
  const uint64_t count = inner.hash_counter->load();
  const uint64_t previous = inner.last_hash_sample.exchange(count);
  // Hashes since the previous tick, so 5000 then 5600 gives 600; a counter that fell gives 0.
  inner.hashrate = count > previous ? count - previous : 0;
}

void persist_loop(ThreadJob job) {
  const auto period = job.timings.persist_period;
  SaveQueue& saves = *job.node->inner.saves;
  auto next_pass = std::chrono::steady_clock::now() + period;
  while (!job.shutdown->requested()) {
    if (saves.wait_for_request(next_pass, *job.shutdown)) save_round(*job.node);
    if (job.shutdown->requested()) break;
    if (std::chrono::steady_clock::now() >= next_pass) {
      persist_pass(*job.node, job.dir);
      // Counted from the end of the pass, so a slow save does not make the next one due at once.
      next_pass = std::chrono::steady_clock::now() + period;
    }
  }
  // What was asked before the queue is let go is still written here; a tip change after
  // it saves in its own thread, as on a node without this one.
  for (;;) {
    {
      NodeLock lock(*job.node);
      // The check and the detach share one hold of the lock, so a request made under it cannot
      // slip in between and be left without a writer.
      if (!job.node->inner.saves->pending()) {
        job.node->inner.saves->detach();
        return;
      }
    }
    save_round(*job.node);
  }
}

void clock_watch_loop(ThreadJob job) {
  while (!job.shutdown->wait_timeout(job.timings.clock_tick)) clock_tick(*job.node);
}

}  // namespace quintaros::node
