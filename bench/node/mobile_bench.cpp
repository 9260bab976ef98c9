// The light-client gateway under load from local clients: requests per second and the
// latency percentiles of GET "/" (the node's "status") and of a POSTed "status", on a
// node state of 10,000 blocks with the gateway's 8 workers. Beside it stands the single
// "status" call over RPC (node_bench.cpp): the status computation under the node-state
// lock is the same, so the difference is the gateway's own work and its concurrency.
//
// Each request comes from its own 127.0.x.y source address so that the per-client rate
// limit (120 a minute) counts no client twice within a run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../../tests/storage/chain_fixture.h"
#include "node/gateway/mobile_gateway.h"
#include "storage/chain_store.h"
#include "support/loopback.h"

namespace {

namespace node = quintaros::node;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
using namespace std::chrono_literals;

constexpr unsigned kClients = 8;
constexpr unsigned kPerClient = 40;
constexpr uint32_t kSources = 4'000;  // below the rate table's 4,096 keys

// One request from 127.0.x.y; whether a 200 came back holding `marker`.
bool request_from(uint32_t source, uint16_t port, const std::string& request,
                  const std::string& marker = "\"tip\"") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (((source / 250) & 0xFF) << 8) | (source % 250 + 2));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.starts_with("HTTP/1.1 200 OK\r\n") && reply.find(marker) != std::string::npos;
}

struct Gateway {
  std::shared_ptr<node::Shutdown> shutdown = std::make_shared<node::Shutdown>();
  std::shared_ptr<node::Workers> workers = std::make_shared<node::Workers>();
  types::MapEnvironment env;
  uint16_t port = quintaros::bench::free_loopback_port();

  Gateway() {
    storage::StoreOptions o;
    o.env = &storage::Env::posix();
    o.clock = &types::system_clock();
    o.environment = &env;
    static const auto chain = storage::test_support::linked_chain(10'000);
    auto state = std::make_shared<node::NodeState>(storage::ChainStore(o), chain);
    state->inner.clock = &types::system_clock();
    state->inner.network = types::NetworkId::Devnet;
    workers->spawn([this, state] {
      node::mobile::spawn_mobile(fmt::format("127.0.0.1:{}", port),
                                 node::ThreadJob{.node = state, .shutdown = shutdown, .workers = workers,
                                                 .clock = state->inner.clock, .env = &env});
    });
    for (int i = 0; i < 500 && !request_from(kSources, port, "GET / HTTP/1.1\r\n\r\n"); ++i)
      std::this_thread::sleep_for(10ms);
  }
  ~Gateway() {
    shutdown->request();
    (void)workers->join_all_bounded(10s);
  }
};

void run_load(benchmark::State& state, const std::string& request, const std::string& marker = "\"tip\"") {
  Gateway g;
  std::atomic<uint32_t> next{0};
  std::vector<double> latencies;
  size_t failures = 0, done = 0;
  double busy = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(kClients);
    std::atomic<size_t> failed{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < kClients; ++c)
      clients.emplace_back([&, c] {
        for (unsigned i = 0; i < kPerClient; ++i) {
          const auto s = std::chrono::steady_clock::now();
          if (!request_from(next++ % kSources, g.port, request, marker)) ++failed;
          per[c].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s).count());
        }
      });
    for (auto& t : clients) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(took);
    busy += took;
    for (auto& v : per) latencies.insert(latencies.end(), v.begin(), v.end());
    failures += failed;
    done += kClients * kPerClient;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto pct = [&](double p) { return latencies[static_cast<size_t>(p * static_cast<double>(latencies.size() - 1))]; };
  state.counters["requests_per_s"] = static_cast<double>(done) / busy;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["failures"] = static_cast<double>(failures);
}

void BM_MobileGetRoot(benchmark::State& state) {
  run_load(state, "GET / HTTP/1.1\r\nHost: node\r\n\r\n");
  state.SetLabel("GET / (status), 8 clients, 10,000 blocks");
}

void BM_MobilePostStatus(benchmark::State& state) {
  const std::string body = R"({"method":"status","params":{},"id":1})";
  run_load(state, fmt::format("POST / HTTP/1.1\r\nHost: node\r\nContent-Type: application/json\r\n"
                              "Content-Length: {}\r\n\r\n{}",
                              body.size(), body));
  state.SetLabel("POST status, 8 clients, 10,000 blocks");
}

// GET /status beside GET /peers, which reads little under the node-state lock: how
// much the status itself costs the gateway.
void BM_MobileGetStatus(benchmark::State& state) {
  run_load(state, "GET /status HTTP/1.1\r\nHost: node\r\n\r\n");
  state.SetLabel("GET /status, 8 clients, 10,000 blocks");
}

void BM_MobileGetPeers(benchmark::State& state) {
  run_load(state, "GET /peers HTTP/1.1\r\nHost: node\r\n\r\n", "\"genesis\"");
  state.SetLabel("GET /peers, 8 clients, 10,000 blocks");
}

}  // namespace

BENCHMARK(BM_MobileGetRoot)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_MobilePostStatus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_MobileGetStatus)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_MobileGetPeers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
