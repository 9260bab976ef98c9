/*
 * Turns the parsed run options into a node configuration, prints it, and keeps the main thread
 * waiting while the node runs. run_config merges options, environment and network defaults;
 * run_node adds the miner address, installs the signal handlers and only then starts the node. The
 * one state shared with the handlers is stop_requested, which the wait loop polls until a signal
 * sets it. Leaving the loop leads to an explicit shutdown, whose error becomes the result.
 */
#include "quintarosd/run_command.h"

#include <csignal>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "consensus/params.h"
#include "node/node_handle.h"
#include "node/rpc/policy.h"
#include "quintarosd/miner_key.h"
#include "storage/data_dir.h"
#include "types/log.h"

namespace quintaros::quintarosd_app {

// Atomic because a handler may write it at any instant while the main thread reads it; run_node
// clears it at the start of a run.
std::atomic<bool> stop_requested{false};

namespace {

constexpr std::string_view kTarget = "quintarosd";
constexpr auto kHeartbeat = std::chrono::seconds(30);
constexpr auto kStopPoll = std::chrono::milliseconds(100);

// Stores the flag and nothing more: a handler may interrupt a lock or an allocation, so logging
// and shutdown are left to the wait loop.
extern "C" void on_signal(int) { stop_requested.store(true); }

void line(std::string_view label, std::string_view value) { fmt::print("{} {}\n", label, value); }

}  // namespace

node::NodeConfig run_config(const std::filesystem::path& data_dir, types::NetworkId network, const Run& args,
                            const types::Environment& env) {
  const auto& params = consensus::params_for(network);
  node::NodeConfig cfg;
  cfg.datadir = data_dir;
  cfg.network = network;
  cfg.listen = args.listen.value_or(fmt::format("0.0.0.0:{}", params.p2p_port));
  cfg.rpc_listen = args.rpc_listen.value_or(fmt::format("127.0.0.1:{}", params.rpc_port));
  cfg.connect = args.connect;
  // The option wins over the variable; with neither, the proxy stays unset and run_node prints the
  // default's text instead.
  cfg.proxy = args.proxy ? args.proxy : env.text("QUINTAROS_PROXY");
  cfg.peers_url = env.text("QUINTAROS_PEERS_URL");
  cfg.mobile_listen = args.mobile_listen;
  cfg.mine = args.mine;
  cfg.introducer = args.introducer;
  cfg.prune = args.prune;
  return cfg;
}

std::expected<void, types::Error> run_node(const std::filesystem::path& data_dir, types::NetworkId network, const Run& args,
                                    const types::Clock& clock, const types::Environment& env, storage::Env& files) {
  node::NodeConfig cfg = run_config(data_dir, network, args, env);
  if (args.mine) {
    auto keys = load_or_create_miner(files, resolve_miner_seed_path(data_dir, args.miner_seed));
    if (!keys) return std::unexpected(std::move(keys.error()));
    cfg.miner_address = keys->address();
    // The keys go here; the runtime holds only the public address.
    line("miner..........", cfg.miner_address->encode());
  }
  line("proxy..........", cfg.proxy ? *cfg.proxy : "127.0.0.1:9050 (Tor default)");
  fmt::print("QUINTAROSCOIN node starting\n");
  line("network........", types::name(network));
  line("datadir........", storage::display_path(data_dir));
  line("p2p............", cfg.listen);
  // The runtime logs the refusal's reason at start; this line says what it means.
  if (node::rpc::bind_policy(cfg.rpc_listen, env)) {
    line("rpc............", cfg.rpc_listen);
  } else {
    line("rpc............", fmt::format("off \u2014 {} refused by the bind policy (see the error below)", cfg.rpc_listen));
  }
  if (cfg.mobile_listen) line("mobile.........", *cfg.mobile_listen);
  line("mine...........", cfg.mine ? "true" : "false");
  line("prune..........", cfg.prune ? "yes \u2014 bodies older than 500 blocks will be dropped" : "no \u2014 full archive");
  std::fflush(stdout);

  // Cleared before the handlers go in, since clearing later could erase a signal that had already
  // arrived. A signal during start-up stays recorded and ends the loop at its first test.
  stop_requested.store(false);
  if (std::signal(SIGINT, on_signal) == SIG_ERR) return std::unexpected(types::Error("failed to register SIGINT handler"));
  if (std::signal(SIGTERM, on_signal) == SIG_ERR) return std::unexpected(types::Error("failed to register SIGTERM handler"));
  // A closed terminal stops the node in order as SIGTERM does; a node started under
  // nohup (hangup ignored) keeps running.
  if (const auto previous = std::signal(SIGHUP, on_signal); previous == SIG_IGN) {
    // std::signal reveals the earlier disposition only by replacing it, so the ignore has to be
    // put back here.
    std::signal(SIGHUP, SIG_IGN);
  } else if (previous == SIG_ERR) {
    return std::unexpected(types::Error("failed to register SIGHUP handler"));
  }

  // The seams hold bare addresses of the caller's objects, which therefore have to outlive the
  // handle.
  node::NodeSeams seams;
  seams.clock = &clock;
  seams.env = &env;
  seams.files = &files;
  auto handle = node::NodeHandle::start(std::move(cfg), seams);
  if (!handle) return std::unexpected(types::Error(handle.error().message));
  line("genesis........", handle->genesis_hex());
  if (args.upnp) {
    handle->enable_upnp();
    line("upnp...........", "asking the router to forward the P2P port");
  }
  fmt::print("node online \u2014 Ctrl+C to stop\n");
  std::fflush(stdout);

  auto last = std::chrono::steady_clock::now();
  while (!stop_requested.load()) {
    std::this_thread::sleep_for(kStopPoll);
    if (std::chrono::steady_clock::now() - last < kHeartbeat) continue;
    // Counts from the current time rather than adding 30 s to the old mark, so after a long stall
    // one heartbeat is logged, not a burst. The steady clock keeps wall-clock changes from
    // upsetting the interval.
    last = std::chrono::steady_clock::now();
    const auto snap = handle->status_snapshot();
    types::log_event(types::LogLevel::Info, kTarget, "heartbeat",
              {{"blocks", snap.blocks},
               {"tip", snap.tip},
               {"peers", snap.known_peers},
               {"mempool", snap.mempool},
               {"mining", snap.mining}});
  }
  types::log_event(types::LogLevel::Info, kTarget, "received stop signal; closing node");
  if (auto stopped = handle->shutdown(); !stopped) return std::unexpected(types::Error(stopped.error().message));
  types::log_event(types::LogLevel::Info, kTarget, "node shutdown completed");
  return {};
}

}  // namespace quintaros::quintarosd_app
