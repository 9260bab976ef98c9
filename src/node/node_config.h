// What the daemon's `run` hands to NodeHandle::start, and the seams the runtime reads
// the world through. The runtime interprets every field (address forms, the proxy
// setting and its default, the peer-directory setting).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "node/timings.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/network_id.h"

namespace quintaros::node {

struct NodeConfig {
  std::filesystem::path datadir;
  std::string listen;                        // P2P, host:port
  std::string rpc_listen;                    // RPC, host:port
  std::vector<std::string> connect;          // as given
  std::optional<std::string> proxy;          // --proxy, else QUINTAROS_PROXY; absent when neither
  std::optional<std::string> mobile_listen;  // light-client gateway
  std::optional<std::string> peers_url;      // QUINTAROS_PEERS_URL
  bool mine = false;
  std::optional<crypto::Address> miner_address;  // given exactly when `mine` is set
  bool introducer = false;
  bool prune = false;
  types::NetworkId network = types::NetworkId::Devnet;
};

// The outside world of one node. Programs pass the system seams; tests a manual clock,
// a map environment, a file system that fails, a processor count, shortened timings and
// ages. The clock, the environment and the file system are required and must outlive the node.
struct NodeSeams {
  const types::Clock* clock = nullptr;
  const types::Environment* env = nullptr;
  storage::Env* files = nullptr;
  size_t processors = 0;  // 0: types::processor_count()
  Timings timings;
  StateAges ages;
  storage::StoreOptions store;  // its file system, clock and environment are the ones above when unset
};

}  // namespace quintaros::node
