// Initial download over loopback: a node with an empty chain fetches the 300-block
// devnet chain with transactions from one peer, through the real inbound session on
// one side and the real message loop and page step on the other. Read it beside
// BM_StoreFullReload (the same chain, the same checks, from local files).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "../../tests/storage/chain_fixture.h"
#include "node/peers/ibd.h"
#include "node/peers/inbound_session.h"
#include "node/peers/peer_link.h"
#include "node/peers/peer_loop.h"
#include "node/peers/session_pool.h"
#include "p2p/dial.h"
#include "types/fatal.h"

namespace {

namespace fs = std::filesystem;
namespace node = quintaros::node;
namespace net = quintaros::net;
namespace p2p = quintaros::p2p;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
using namespace std::chrono_literals;

constexpr uint64_t kBlocks = 300;

struct Dir {
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "quintaros-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) quintaros::fatal("mkdtemp failed");
    path = pattern;
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

node::NodeRef make_node(quintaros::consensus::Chain chain, const fs::path& dir, const types::Environment& env) {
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

void BM_InitialDownload(benchmark::State& state) {
  const auto& source_chain = storage::test_support::devnet_chain(kBlocks, true);
  types::MapEnvironment env;
  uint64_t blocks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dir source_dir, target_dir;
    auto source = make_node(source_chain, source_dir.path, env);
    auto target = make_node(*quintaros::consensus::Chain::new_fair(types::NetworkId::Devnet), target_dir.path, env);
    auto listener = net::tcp_listen(*net::SocketAddr::parse("127.0.0.1:0"));
    const auto addr = *net::local_addr(listener->get());
    state.ResumeTiming();

    std::thread serve([&] {
      auto conn = net::accept_for(listener->get(), 5s);
      if (conn)
        (void)node::handle_peer(std::move(conn->fd), conn->peer.to_string(), source, source->inner.shutdown,
                                source->inner.workers);
    });
    auto dialed = p2p::connect_direct(addr.to_string(), 5'000);
    if (!dialed) quintaros::fatal("bench: dial failed");
    (void)net::set_read_timeout(dialed->socket.get(), 0ms);
    p2p::PeerStream stream(std::move(dialed->socket));
    p2p::LocalChain local;
    {
      node::NodeLock lock(*target);
      local = node::local_chain(target->inner);
    }
    auto info = p2p::handshake(stream, local);
    if (!info) quintaros::fatal("bench: hello failed");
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
          if (target->inner.chain.block_count() >= kBlocks) break;
        }
        std::this_thread::sleep_for(1ms);
      }
      session->disconnect();
    });
    (void)node::peer_io_loop(stream.reader, *session, target, addr.to_string(), info->height,
                             target->inner.shutdown, target->inner.workers);
    watch.join();
    state.PauseTiming();
    blocks += target->inner.chain.block_count();
    source->inner.shutdown->request();
    serve.join();
    target->inner.sessions->remove(session->key());
    (void)source->inner.workers->join_all_bounded(5s);
    (void)target->inner.workers->join_all_bounded(5s);
    state.ResumeTiming();
  }
  state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetLabel("download from one loopback peer, 300 blocks with transactions");
}

}  // namespace

BENCHMARK(BM_InitialDownload)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
