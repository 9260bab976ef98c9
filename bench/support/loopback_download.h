// A download over loopback between two node states of this process: the source serves
// through the real inbound session, the target fetches through the real message loop
// and page step, as two nodes would. Shared by the download benchmarks.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "consensus/chain.h"
#include "node/node_inner.h"
#include "node/peers/ibd.h"
#include "node/peers/inbound_session.h"
#include "node/peers/peer_link.h"
#include "node/peers/peer_loop.h"
#include "node/peers/session_pool.h"
#include "node/thread_job.h"
#include "net/socket.h"
#include "p2p/dial.h"
#include "storage/chain_store.h"
#include "support/bench_dir.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/fatal.h"

namespace quintaros::bench {

// A node state on `chain` saving into `dir`, on the system clock.
inline node::NodeRef loopback_node(consensus::Chain chain, const std::filesystem::path& dir,
                                   const types::Environment& env) {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &env;
  auto n = std::make_shared<node::NodeState>(storage::ChainStore(o), std::move(chain));
  auto& in = n->inner;
  in.clock = &types::system_clock();
  in.data_dir = dir;
  in.network = types::NetworkId::Devnet;
  in.workers = std::make_shared<node::Workers>();
  in.shutdown = std::make_shared<node::Shutdown>();
  in.env = &env;
  return n;
}

// What a session thread of a node from loopback_node is spawned with.
inline node::ThreadJob loopback_job(const node::NodeRef& n) {
  const auto& in = n->inner;
  return node::ThreadJob{.node = n, .shutdown = in.shutdown, .workers = in.workers, .dir = in.data_dir,
                         .network = in.network, .timings = {}, .clock = in.clock, .env = in.env, .proxy = in.proxy};
}

// A source node on a chain and a target node on an empty one, each saving into a folder
// of its own.
struct LoopbackPair {
  LoopbackPair(const consensus::Chain& chain, const types::Environment& env)
      : source(loopback_node(chain, source_dir.path(), env)),
        target(loopback_node(*consensus::Chain::new_fair(types::NetworkId::Devnet), target_dir.path(), env)) {}
  BenchDir source_dir, target_dir;
  node::NodeRef source, target;
};

// CPU seconds the calling thread has used.
inline double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// `target` downloads from `source` until it holds `blocks` blocks; then both stop their
// workers. Returns the target's block count. `serve_cpu`, when given, gets the CPU
// seconds of the thread that served the pages.
inline uint64_t loopback_download(const node::NodeRef& source, const node::NodeRef& target, uint64_t blocks,
                                  double* serve_cpu = nullptr) {

  using namespace std::chrono_literals;
  auto listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
  const auto addr = *net::local_addr(listener->get());
  std::thread serve([&] {
    auto conn = net::accept_for(listener->get(), 5s);
    if (conn)
      (void)node::handle_peer(std::move(conn->fd), conn->peer.to_string(), loopback_job(source));
    if (serve_cpu) *serve_cpu = thread_cpu_seconds();
  });
  auto dialed = p2p::connect_direct(addr.to_string(), 5'000);
  if (!dialed) types::fatal("bench: dial failed");
  (void)net::set_read_timeout(dialed->socket.get(), 0ms);
  p2p::PeerStream stream(std::move(dialed->socket));
  p2p::LocalChain local;
  {
    node::NodeLock lock(*target);
    local = node::local_chain(target->inner);
  }
  auto info = p2p::handshake(stream, local);
  if (!info) types::fatal("bench: hello failed");
  const int dup = ::dup(stream.fd());
  auto session = target->inner.sessions->insert("out:" + addr.to_string(), net::OwnedFd(dup), true, info->compact);
  uint64_t from = 0;
  {
    node::NodeLock lock(*target);
    from = node::next_ibd_request(target->inner);
  }
  (void)node::send_get_blocks(*session, from);
  std::thread watch([&] {
    for (;;) {
      {
        node::NodeLock lock(*target);
        if (target->inner.chain.block_count() >= blocks) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    session->disconnect();
  });
  (void)node::peer_io_loop(stream.reader, *session, loopback_job(target), addr.to_string(), info->height);
  watch.join();
  uint64_t count = 0;
  {
    node::NodeLock lock(*target);
    count = target->inner.chain.block_count();
  }
  source->inner.shutdown->request();
  serve.join();
  target->inner.sessions->remove(session->key());
  (void)source->inner.workers->join_all_bounded(5s);
  (void)target->inner.workers->join_all_bounded(5s);
  return count;
}

}  // namespace quintaros::bench
