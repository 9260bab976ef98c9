#include "node/persistence.h"

#include "node/log_targets.h"
#include "types/log.h"

namespace quintaros::node {

void persist_pass(NodeState& node, const std::filesystem::path& dir) {
  std::lock_guard lock(node.lock);
  NodeInner& inner = node.inner;
  // The placeholder of a background load is never written over the file being loaded.
  if (!inner.loading) {
    if (auto saved = inner.persist(); !saved) {
      log_event(LogLevel::Warn, kRuntimeTarget, fmt::format("persist: {}", saved.error().message));
    }
  }
  inner.persist_peers(dir);
}

void clock_tick(NodeState& node) {
  std::lock_guard lock(node.lock);
  NodeInner& inner = node.inner;
  const uint64_t now = inner.now();
  const uint64_t step = now > inner.last_clock_tick ? now - inner.last_clock_tick : 0;
  if (step > inner.timings.clock_jump_seconds) apply_clock_jump(inner, now);
  else inner.last_clock_tick = now;
  const uint64_t count = inner.hash_counter->load();
  const uint64_t previous = inner.last_hash_sample.exchange(count);
  inner.hashrate = count > previous ? count - previous : 0;
}

void persist_loop(std::filesystem::path dir, NodeRef node, std::shared_ptr<Shutdown> shutdown) {
  const auto period = node->inner.timings.persist_period;
  while (!shutdown->wait_timeout(period)) persist_pass(*node, dir);
}

void clock_watch_loop(NodeRef node, std::shared_ptr<Shutdown> shutdown) {
  const auto period = node->inner.timings.clock_tick;
  while (!shutdown->wait_timeout(period)) clock_tick(*node);
}

}  // namespace quintaros::node
