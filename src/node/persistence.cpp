#include "node/persistence.h"

#include "node/log_targets.h"
#include "types/log.h"

namespace quintaros::node {

void persist_pass(NodeState& node, const std::filesystem::path& dir) {
  NodeLock lock(node);
  NodeInner& inner = node.inner;
  // The placeholder of a background load is never written over the file being loaded.
  if (!inner.loading) (void)inner.persist();  // a failure is logged and kept by persist
  inner.persist_peers(dir);
}

uint64_t blocks_not_in_file(const NodeInner& inner) {
  const uint64_t count = inner.chain.block_count();
  uint64_t held = 0;
  if (auto meta = inner.store.read_meta(inner.data_dir); meta && meta->block_count > 0 && meta->block_count <= count) {
    const auto tip = inner.chain.hash_at(meta->block_count - 1);
    if (tip && tip->to_string() == meta->validated_tip) held = meta->block_count;
  }
  return count - held;
}

std::expected<void, NodeError> final_save(NodeInner& inner) {
  auto saved = inner.persist();
  if (saved) return {};
  NodeError e = NodeError::from_storage(saved.error());
  e.message = fmt::format("chain not saved at shutdown, {} block(s) not in the chain file: {}", blocks_not_in_file(inner),
                          saved.error().message);
  log_event(LogLevel::Error, kRuntimeTarget, e.message);
  return std::unexpected(std::move(e));
}

void clock_tick(NodeState& node) {
  NodeLock lock(node);
  NodeInner& inner = node.inner;
  const uint64_t now = inner.now();
  const uint64_t step = now > inner.last_clock_tick ? now - inner.last_clock_tick : 0;
  if (step > inner.timings.clock_jump_seconds) apply_clock_jump(inner, now);
  else inner.last_clock_tick = now;
  const uint64_t count = inner.hash_counter->load();
  const uint64_t previous = inner.last_hash_sample.exchange(count);
  inner.hashrate = count > previous ? count - previous : 0;
}

void persist_loop(ThreadJob job) {
  while (!job.shutdown->wait_timeout(job.timings.persist_period)) persist_pass(*job.node, job.dir);
}

void clock_watch_loop(ThreadJob job) {
  while (!job.shutdown->wait_timeout(job.timings.clock_tick)) clock_tick(*job.node);
}

}  // namespace quintaros::node
