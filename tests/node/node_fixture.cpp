/*
 * Builds a node state by hand: the constructor makes a chain and a store, wraps them in a
 * NodeState and sets its inner fields, and job() packs these for a thread. The store options and
 * the jobs hold raw pointers into the fixture, so it must outlive both.
 */
#include "node/node_fixture.h"

namespace quintaros::node::test_support {

NodeFixture::NodeFixture(uint64_t blocks, storage::Env* store_env)
    : clock(std::make_unique<types::ManualClock>(storage::test_support::time_at(blocks) + 60)) {
  auto chain = blocks == 0 ? *consensus::Chain::new_fair(types::NetworkId::Devnet)
                           : storage::test_support::devnet_chain(blocks);
  storage::StoreOptions options;
  options.env = &storage::Env::posix();
  options.clock = clock.get();
  options.environment = &env;
  options.replay_threads = 2;
  if (store_env != nullptr) options.env = store_env;
  node = std::make_shared<NodeState>(storage::ChainStore(options), std::move(chain));
  NodeInner& in = node->inner;
  in.clock = clock.get();
  in.data_dir = dir.path();
  in.network = types::NetworkId::Devnet;
  // The manual clock does not move here, so these three times are equal.
  in.last_clock_tick = clock->now_unix();
  in.started_at = clock->now_unix();
  in.tip_changed_at = clock->now_unix();
  in.miner_address = wallet.address;
  in.workers = std::make_shared<Workers>();
}

// Without arguments, each call makes a new Shutdown; jobs share one only when it is passed in.
ThreadJob NodeFixture::job(std::shared_ptr<Shutdown> shutdown, std::shared_ptr<Workers> workers) const {
  const NodeInner& in = node->inner;
  return ThreadJob{.node = node,
                   .shutdown = std::move(shutdown),
                   .workers = workers ? std::move(workers) : in.workers,
                   .dir = dir.path(),
                   .network = in.network,
                   .timings = timings,
                   .clock = clock.get(),
                   .env = in.env,
                   .proxy = in.proxy};
}

}  // namespace quintaros::node::test_support
