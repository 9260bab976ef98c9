// Dialling inbound peers back to prove they are reachable, and making room for a new
// inbound peer by letting a caught-up one go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "node/node_inner.h"
#include "node/thread_job.h"

namespace quintaros::node {

struct EvictionCandidate {
  std::optional<uint64_t> height;
  std::string key;
  bool outbound = false;
};

// The inbound candidates other than `new_key` that are caught up with `tip` (height
// unknown, or height + 8 >= tip), unknown heights first, then the highest; ties keep
// their order. The victim is the first; none when the list is empty.
std::optional<EvictionCandidate> pick_eviction_victim(std::vector<EvictionCandidate> candidates,
                                                      const std::string& new_key, uint64_t tip);

// Disconnects one caught-up inbound session. Lock not held.
void evict_synced_inbound(const NodeRef& node, const std::string& new_key);

// Dials `addr`, runs the hello and on success records it reachable and confirmed. No
// session is made; failures end it silently.
void probe_listen_addr(const std::string& addr, const ThreadJob& job);

}  // namespace quintaros::node
