// `quintarosd run`: completes the node settings, prints them, starts the node runtime
// and waits in the main thread (a heartbeat every 30 s) until SIGINT or SIGTERM, then
// shuts the node down. The runtime's threads do all the work.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

#include "node/node_config.h"
#include "quintarosd/cli.h"
#include "storage/env.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd_app {

// Set only by the SIGINT and SIGTERM handler; read by the wait loop.
extern std::atomic<bool> stop_requested;

// The configuration record without the miner address (that needs the key file).
node::NodeConfig run_config(const std::filesystem::path& data_dir, types::NetworkId network, const Run& args,
                            const types::Environment& env);

// `clock`, `env` and `files` are the process's, built by main.
std::expected<void, types::Error> run_node(const std::filesystem::path& data_dir, types::NetworkId network, const Run& args,
                                    const types::Clock& clock, const types::Environment& env, storage::Env& files);

}  // namespace quintaros::quintarosd_app
