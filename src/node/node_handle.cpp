/*
 * Brings a node up from its configuration and takes it down again. The start runs the steps that
 * can fail first (chain, settings, listeners), then fills the shared state, and only then spawns
 * threads, which each receive a copy of one ThreadJob. The handle keeps shared pointers to the
 * mining switch, tip signal, save queue and stop request, so shutdown can signal them before it
 * takes the node lock. Shutdown then joins the workers before it saves, so the order of its steps
 * matters.
 */
#include "node/limits.h"
#include "node/node_handle.h"

#include <set>

#include "ledger/utxo.h"
#include "node/chain_load.h"
#include "node/log_targets.h"
#include "node/gateway/mobile_gateway.h"
#include "node/peers/peer_directory.h"
#include "node/peers/upnp.h"
#include "node/peers/p2p_plane.h"
#include "node/persistence.h"
#include "node/peers/privacy.h"
#include "node/rpc/server.h"
#include "node/start_settings.h"
#include "storage/codec_format.h"
#include "types/fatal.h"
#include "types/log.h"
#include "types/processors.h"

namespace quintaros::node {

namespace {

constexpr std::string_view kAddressPrivate = "off: this node keeps its address private";

}  // namespace

std::expected<NodeHandle, NodeError> NodeHandle::start(NodeConfig config, NodeSeams seams) {
  // An empty mobile address counts as no gateway, here and where the listener is bound below.
  if (config.prune && config.mobile_listen && !config.mobile_listen->empty())
    return std::unexpected(NodeError::config(std::string(msg::kPrunedMobile)));

  if (seams.clock == nullptr || seams.env == nullptr) types::fatal("NodeHandle::start needs a clock and an environment");
  if (seams.files == nullptr) types::fatal("NodeHandle::start needs a file system");
  const types::Clock* clock = seams.clock;
  // Unset store seams fall back to the node's own, so the store and the runtime see the same file
  // system, clock and environment.
  if (seams.store.env == nullptr) seams.store.env = seams.files;
  if (seams.store.clock == nullptr) seams.store.clock = clock;
  if (seams.store.environment == nullptr) seams.store.environment = seams.env;
  storage::ChainStore store(seams.store);

  const auto& dir = config.datadir;
  storage::Env& files = store.env();
  // The name depends on the storage format detected in the directory, so the existence check looks
  // at the file that format uses.
  const auto chain_file = dir / storage::codec::chain_file_name(storage::codec::detect(files, dir));
  // A chain file that cannot be looked at counts as missing, as a failed stat always did.
  const auto chain_info = files.stat(chain_file, true);
  const bool missing = !chain_info || !chain_info->exists();
  const bool trusted = store.is_own_file_trusted(dir);
  // Read separately from the chain because a placeholder knows nothing of the stored one; the
  // genesis text, loading tip and block count below prefer it.
  const auto meta = store.peek_meta(dir);

  std::optional<consensus::Chain> chain;
  bool loading = false;
  // A missing or trusted file is handled right here. Any other file gets an empty chain of the
  // same network for now, and the loading flag later hands the real load to a background thread.
  if (missing || trusted) {
    auto loaded = store.load_or_new(dir, config.network);
    if (!loaded) return std::unexpected(NodeError::from_storage(std::move(loaded.error())));
    chain = std::move(*loaded);
  } else {
    auto placeholder = store.new_chain(config.network);
    if (!placeholder) return std::unexpected(NodeError::from_storage(std::move(placeholder.error())));
    chain = std::move(*placeholder);
    loading = true;
  }

  // The UTXO root of a large set folds on every core, here as in the store's reload.
  chain->set_root_workers(ledger::utxo::default_root_workers());

  std::optional<uint64_t> prune;
  // A chain whose base is above zero has already lost old bodies, so it stays in pruned mode even
  // when the option is no longer given.
  if (config.prune || chain->base_height() != 0) {
    auto dropped = chain->prune_keep(consensus::kPruneKeep);
    if (!dropped) return std::unexpected(NodeError::from_consensus(dropped.error()));
    if (*dropped > 0) {
      types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("pruned {} old block bodies (keeping {})", *dropped, consensus::kPruneKeep));
      // Saved at once, so the file on disk matches the shortened chain before anything else runs.
      if (auto saved = store.save(dir, *chain); !saved) return std::unexpected(NodeError::from_storage(saved.error()));
    }
    prune = consensus::kPruneKeep;
  }

  std::string genesis_text = meta ? meta->genesis_hash : chain->genesis_hash().to_string();
  std::string loading_tip = meta ? meta->validated_tip : chain->tip_hash().to_string();
  const uint64_t load_done = meta ? meta->block_count : chain->block_count();

  if (missing) {
    if (auto saved = store.save(dir, *chain); !saved) return std::unexpected(NodeError::from_storage(saved.error()));
  }

  const size_t processors = seams.processors ? seams.processors : types::processor_count();
  const unsigned threads = mining_threads_from(*seams.env, processors);
  const auto known = load_known_peers(files, dir);
  // The set merges the saved peers, the mainnet seeds and the connect options, so an address named
  // in several of them appears once. Only the saved ones also become learned peers below.
  std::set<std::string> configured(known.begin(), known.end());
  if (config.network == types::NetworkId::Mainnet) configured.insert(mainnet_seeds().begin(), mainnet_seeds().end());
  for (const auto& peer : config.connect)
    if (!peer.empty()) configured.insert(peer);  // "--connect=" names no peer
  const uint16_t listen_port = listen_port_from(config.listen, config.network);
  auto proxy = parse_proxy_cfg(config.proxy);
  if (!proxy) return std::unexpected(proxy.error());

  // Every configured listener is bound before anything starts: a port in use ends the
  // start here, instead of a node that runs without it and leaves the port to another.
  auto rpc_binding = bind_rpc(config.rpc_listen, *seams.env);
  if (!rpc_binding) return std::unexpected(std::move(rpc_binding.error()));
  std::optional<net::OwnedFd> mobile_listener;
  if (config.mobile_listen && !config.mobile_listen->empty()) {
    auto bound = mobile::bind_mobile_address(*config.mobile_listen);
    if (!bound) return std::unexpected(std::move(bound.error()));
    mobile_listener = std::move(*bound);
  }
  auto p2p_listener = bind_p2p_address(config.listen);
  if (!p2p_listener) return std::unexpected(std::move(p2p_listener.error()));

  auto node = std::make_shared<NodeState>(store, std::move(*chain));
  auto shutdown = std::make_shared<Shutdown>();
  auto workers = std::make_shared<Workers>();
  {
    // No lock is taken because no other thread has the node yet; the first one is spawned after
    // this block.
    NodeInner& inner = node->inner;
    const uint64_t now = clock->now_unix();
    inner.clock = clock;
    inner.ages = seams.ages;
    inner.data_dir = dir;
    inner.prune = prune;
    inner.network = config.network;
    inner.listen_port = listen_port;
    inner.introducer = config.introducer;
    inner.miner_address = config.miner_address;
    inner.proxy = std::move(*proxy);
    inner.learned_peers.insert(known.begin(), known.end());
    inner.configured_peers.assign(configured.begin(), configured.end());
    inner.tip_changed_at = now;
    inner.mining_enabled->store(config.mine);
    inner.mining_threads->store(threads);
    // The miner measures clock jumps from this tick, so it has to hold the present time before the
    // first pass.
    inner.last_clock_tick = now;
    inner.started_at = now;
    inner.loading = loading;
    inner.loading_tip = std::move(loading_tip);
    inner.load_done = load_done;
    inner.workers = workers;
    inner.shutdown = shutdown;
    inner.env = seams.env;
  }

  // The proxy is taken from the node state because the local value was moved into it above. Each
  // thread copies the job, and its shared pointers keep the state alive for as long as that thread
  // runs.
  const ThreadJob job{node, shutdown, workers, dir, config.network, seams.timings, clock, seams.env, node->inner.proxy};
  // The outer result was checked above; the inner optional is empty when the node is to run
  // without RPC.
  if (*rpc_binding) spawn_rpc(std::move(**rpc_binding), config.rpc_listen, job);
  if (mobile_listener) {
    workers->spawn([listener = std::move(*mobile_listener), address = *config.mobile_listen, job]() mutable {
      mobile::serve_mobile(std::move(listener), address, job);
    });
  }
  directory::spawn_directory_bootstrap(config.peers_url, config.network, *seams.env, std::move(genesis_text), node,
                                       shutdown, workers);
  {
    // From here every save is the persistence thread's; without it, each caller's own.
    NodeLock lock(*node);
    // Attached before the spawn and detached again if the spawn fails, all under one lock, so no
    // lock holder sees a queue that counts on a thread which was never started.
    node->inner.saves->attach();
    if (!workers->spawn([job] { persist_loop(job); })) node->inner.saves->detach();
  }
  workers->spawn([job] { clock_watch_loop(job); });
  // Says whether a miner address exists; whether mining is switched on at the moment is the
  // separate mining_enabled flag.
  const bool mine = config.miner_address.has_value();
  if (!loading) {
    spawn_p2p_plane(job, std::move(*p2p_listener), config.listen, mine);
  } else {
    // The bound P2P listener moves into the load job, so the port stays reserved while the chain
    // loads. The lambda is mutable because the job is moved out again when it runs.
    workers->spawn([load = ChainLoadJob{job, store, config.listen, std::move(*p2p_listener), mine}]() mutable {
      chain_load_thread(std::move(load));
    });
  }

  NodeHandle handle;
  handle.inner_ = node;
  handle.mining_enabled_ = node->inner.mining_enabled;
  handle.tip_signal_ = node->inner.tip_signal;
  handle.saves_ = node->inner.saves;
  handle.shutdown_ = shutdown;
  handle.workers_ = workers;
  // dir is a reference to config.datadir, so this move has to come after the last use of dir.
  handle.datadir_ = std::move(config.datadir);
  handle.env_ = seams.env;
  handle.timings_ = seams.timings;
  return handle;
}

std::expected<void, NodeError> NodeHandle::shutdown() {
  mining_enabled_->store(false);
  // Set before the wake-ups below, so a thread they rouse finds the stop already requested.
  shutdown_->request();
  tip_signal_->cond.notify_all();
  saves_->wake();
  std::vector<std::shared_ptr<SessionHandle>> sessions;  // disconnected without the lock
  {
    NodeLock lock(*inner_);
    // Copies the shared pointers, which keeps each session alive until its disconnect even if the
    // node drops it meanwhile.
    sessions = inner_->inner.sessions->all();
  }
  for (const auto& s : sessions) s->disconnect();
  // The join comes before the final save so that no worker is still changing the chain. On a
  // timeout some may be, and the function returns without saving.
  if (auto joined = workers_->join_all_bounded(timings_.shutdown_deadline, timings_.join_poll); !joined)
    return std::unexpected(joined.error());
  if (auto saved = final_save(*inner_); !saved) return std::unexpected(saved.error());
  // The text is built under the lock, the file written after it is released.
  std::string peers;
  {
    NodeLock lock(*inner_);
    peers = inner_->inner.peer_file_text();
  }
  write_peer_file(inner_->inner.store.env(), datadir_, peers);
  return {};
}

StatusSnap NodeHandle::status_snapshot() const {
  NodeLock lock(*inner_);
  return compute_status_snapshot(inner_->inner);
}

void NodeHandle::enable_upnp(std::shared_ptr<upnp::GatewayClient> client) {
  bool proxied = false;
  uint16_t port = 0;
  {
    NodeLock lock(*inner_);
    proxied = inner_->inner.proxy.has_value();
    port = inner_->inner.listen_port;
  }
  if (!proxied && !privacy_lockdown_enabled(*env_)) {
    // Set before the thread is spawned, so this first status cannot overwrite one the thread
    // reports.
    upnp::set_status(*inner_, std::string(upnp::kLooking));
    if (!client) client = upnp::ssdp_gateway_client();
    workers_->spawn([job = upnp::UpnpJob{inner_, shutdown_, port, std::move(client), timings_.upnp_renewal}]() mutable {
      upnp::upnp_thread(std::move(job));
    });
    return;
  }
  NodeLock lock(*inner_);
  inner_->inner.upnp_status = std::string(kAddressPrivate);
}

std::string NodeHandle::genesis_hex() const {
  NodeLock lock(*inner_);
  return inner_->inner.chain.genesis_hash().to_string();
}

}  // namespace quintaros::node
