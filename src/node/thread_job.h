// What a node thread starts with: the shared state, and copies of the fields set once at
// start, taken when the thread is spawned. A thread reads those from its job and reaches
// the shared state only for what changes while the node runs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "node/node_inner.h"
#include "node/peers/proxy_config.h"
#include "node/shutdown.h"
#include "node/timings.h"
#include "node/workers.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/network_id.h"

namespace quintaros::node {

struct ThreadJob {
  NodeRef node{};
  std::shared_ptr<Shutdown> shutdown{};
  std::shared_ptr<Workers> workers{};
  std::filesystem::path dir{};
  types::NetworkId network = types::NetworkId::Devnet;
  Timings timings{};
  const types::Clock* clock = nullptr;
  const types::Environment* env = nullptr;  // the privacy lockdown switch
  std::optional<ProxyAddr> proxy{};         // what dials go through
};

}  // namespace quintaros::node
