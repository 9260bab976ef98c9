// A node state around a devnet chain, a manual clock and a temporary data directory,
// for tests that call the runtime's pieces directly instead of starting a node.
#pragma once

#include <memory>

#include "node/node_inner.h"
#include "node/thread_job.h"
#include "node/timings.h"
#include "storage/chain_fixture.h"
#include "support/temp_dir.h"
#include "types/clock.h"
#include "types/environment.h"

namespace quintaros::node::test_support {

struct NodeFixture {
  // `blocks` mined blocks; the clock stands one minute after the last. The store writes
  // through `store_env` when given (a failing Env), else the real file system.
  explicit NodeFixture(uint64_t blocks = 0, storage::Env* store_env = nullptr);

  NodeInner& inner() { return node->inner; }

  // What a thread of this node is spawned with: the fixture's clock, directory and
  // `timings`, the node's network, environment and proxy, and the node's workers unless
  // others are given.
  ThreadJob job(std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>(),
                std::shared_ptr<Workers> workers = nullptr) const;

  testing::TempDir dir;
  std::unique_ptr<types::ManualClock> clock;
  types::MapEnvironment env;
  NodeRef node;
  Timings timings;
  storage::test_support::Wallet wallet = storage::test_support::Wallet::from_byte(7);
};

}  // namespace quintaros::node::test_support
