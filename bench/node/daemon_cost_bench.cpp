// What a running daemon costs as its chain grows, measured on the real quintarosd: the
// chain file's size, resident memory after a trusted start above an empty devnet node
// started in the same run (VmRSS, and VmHWM for the peak), the start's wall and
// processor time, and "get_blocks" pages of 128 blocks rendered over RPC (the first walk
// over the chain, with no text kept, and a second one). Beside them the heap a copy of
// the chain's UTXO set takes, loaded in this process, for the goal of a quarter of the
// file plus that set. Chains: 1,000 and 3,000 blocks of ten transactions and 1,000,
// 10,000 and 15,000 blocks of one, mined once with simulated time (the shorter chains
// of a shape as prefixes of the longest) and kept in the benchmark cache; each run
// starts the daemon on a copy.
//
// BM_DaemonCostExtrapolated, run after every chain, carries the figures of blocks of ten
// transactions to 1,000,000 of them: each figure of the longest chain plus its growth
// per block from the one before it. Both chains hold the same window of 501 blocks in
// memory, so the growth is what every further block costs (its header, its place in the
// file's index, its unspent outputs); the two longest chains of both shapes split that
// growth into a cost per block and one per unspent output.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/storage/chain_fixture.h"
#include "net/rpc_client.h"
#include "storage/chain_store.h"
#include "support/bench_dir.h"
#include "support/loopback.h"
#include "support/store_options.h"
#include "types/fatal.h"

#ifndef QUINTAROS_BENCH_CACHE_DIR
#define QUINTAROS_BENCH_CACHE_DIR "."
#endif
#ifndef QUINTAROS_BIN_DIR
#define QUINTAROS_BIN_DIR "."
#endif

namespace {

namespace fs = std::filesystem;
namespace storage = quintaros::storage;
namespace types = quintaros::types;
namespace testing = quintaros::testing;
using quintaros::types::fatal;
using quintaros::consensus::Chain;
using quintaros::bench::program_store_options;
using Clock = std::chrono::steady_clock;

// Blocks of `txs` payments each (from the first block the ledger takes them), every one
// spending the largest coin the miner holds back to itself: the coin pool grows by a
// coinbase and one output a payment per block.
// Mined and built on four threads: the machine is shared.
constexpr size_t kThreads = 4;

// The cached directory of a chain of `blocks` blocks of `txs` transactions.
fs::path chain_dir(uint64_t blocks, size_t txs) {
  return fs::path(QUINTAROS_BENCH_CACHE_DIR) / ("daemon-" + std::to_string(blocks) + "-" + std::to_string(txs) + "tx");
}

// Mines one chain up to the longest of `counts` and saves it at each of them on the way,
// so the shorter chains of a shape are prefixes of the longest and cost no mining of
// their own. Each save is a directory saved by this installation, record and install id
// included, so that a start trusts it; beside it, "utxos" holds the tip's unspent output
// count.
void mine_chains(size_t txs, std::vector<uint64_t> counts) {
  std::sort(counts.begin(), counts.end());
  const auto miner = testing::Wallet::from_byte(7);
  auto chain = Chain::new_fair(types::NetworkId::Devnet);
  if (!chain) fatal("bench chain: " + chain.error().to_string());
  const auto& params = quintaros::consensus::params_for(types::NetworkId::Devnet);
  using Coin = std::pair<uint64_t, quintaros::crypto::Output>;
  auto by_value = [](const Coin& a, const Coin& b) { return a.first < b.first; };
  std::priority_queue<Coin, std::vector<Coin>, decltype(by_value)> coins(by_value);
  std::vector<std::pair<uint64_t, quintaros::crypto::Output>> maturing;  // coinbases: (height, output)
  auto value_of = [&](const quintaros::crypto::Output& o) -> std::optional<uint64_t> {
    auto s = quintaros::crypto::stealth::scan_output(miner.keys.scan_secret(), miner.address.spend_public, o);
    if (!s) return std::nullopt;
    return s->value;
  };
  while (chain->block_count() < counts.back()) {
    const uint64_t h = chain->next_height();
    while (!maturing.empty() && maturing.front().first + params.coinbase_maturity < h) {
      if (auto v = value_of(maturing.front().second)) coins.push({*v, maturing.front().second});
      maturing.erase(maturing.begin());
    }
    std::vector<quintaros::crypto::Output> spent;
    if (h >= chain->binding_fork_height()) {
      while (spent.size() < txs && !coins.empty()) {
        spent.push_back(coins.top().second);
        coins.pop();
      }
    }
    std::vector<quintaros::ledger::tx::Transaction> payments;
    for (size_t first = 0; first < spent.size(); first += kThreads) {
      std::vector<std::future<quintaros::ledger::tx::Transaction>> built;
      for (size_t i = first; i < std::min(spent.size(), first + kThreads); ++i)
        built.push_back(std::async(std::launch::async, [&miner, coin = spent[i], &value_of] {
          return testing::pay(miner, coin, miner.address, *value_of(coin) / 2, 1'000'000, types::NetworkId::Devnet);
        }));
      for (auto& b : built) payments.push_back(b.get());
    }
    testing::mine_and_apply(*chain, miner.address, payments, 0, kThreads);
    const auto& block = chain->blocks().back();
    for (const auto& o : block.body.outputs) {
      if (o.features == quintaros::crypto::OutputFeature::Coinbase) {
        maturing.push_back({h, o});
      } else if (auto v = value_of(o)) {
        coins.push({*v, o});
      }
    }
    const uint64_t blocks = chain->block_count();
    if (!std::binary_search(counts.begin(), counts.end(), blocks)) continue;
    const fs::path dir = chain_dir(blocks, txs);
    if (fs::exists(dir / "utxos")) continue;
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (!storage::ChainStore(program_store_options()).save(dir / "chain", *chain)) fatal("bench: save failed");
    std::ofstream(dir / "utxos") << chain->ledger().utxos.size();
  }
}

// The chains measured, by transactions a block: each shape mined once as one chain.
const std::map<size_t, std::vector<uint64_t>> kChains = {{10, {1'000, 3'000}}, {1, {1'000, 10'000, 15'000}}};

// The cached chain of `blocks` blocks of `txs` transactions, its whole shape mined on
// the first run that misses one.
fs::path cached_chain(uint64_t blocks, size_t txs) {
  const fs::path dir = chain_dir(blocks, txs);
  if (fs::exists(dir / "utxos")) return dir;
  mine_chains(txs, kChains.at(txs));
  return dir;
}

// A small file's text (the /proc files, the cached counts); empty when unreadable.
std::string read_text(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

double read_mb(pid_t pid, const std::string& key) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find("\n" + key);
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + 1 + key.size())) / 1024.0;
}

// User and system time of a process (fields 14 and 15 of its stat line).
double cpu_seconds(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto at = text.rfind(')');
  if (at == std::string::npos) return 0;
  double ticks = 0;
  for (int field = 2; field <= 15 && at != std::string::npos; ++field) {
    at = text.find(' ', at + 1);
    if (field >= 13 && field <= 14 && at != std::string::npos) ticks += std::stod(text.substr(at + 1));
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One quintarosd on a data directory, on free loopback ports, killed when dropped.
class Daemon {
 public:
  explicit Daemon(const fs::path& datadir) : rpc_("127.0.0.1:" + std::to_string(quintaros::bench::free_loopback_port())) {
    const std::string p2p = "127.0.0.1:" + std::to_string(quintaros::bench::free_loopback_port());
    const std::string bin = std::string(QUINTAROS_BIN_DIR) + "/quintarosd";
    const std::string home = (datadir.parent_path() / "home").string();
    const std::string log = (datadir.parent_path() / "daemon.log").string();
    fs::create_directories(home);
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) fatal("bench: fork failed");
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("QUINTAROS_PEERS_URL", "off", 1);
      ::setenv("QUINTAROS_PROXY", "off", 1);
      ::setenv("NO_COLOR", "1", 1);
      const std::string dir = datadir.string();
      ::execl(bin.c_str(), bin.c_str(), "--network", "devnet", "--datadir", dir.c_str(), "run", "--listen", p2p.c_str(),
              "--rpc-listen", rpc_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

  // The reply line of one request, empty when the node did not answer.
  std::string call(const std::string& method, const std::string& params, std::string& reply) const {
    const quintaros::net::RpcClient client(quintaros::net::RpcClientOptions{});
    if (!client.call_into(rpc_, quintaros::net::rpc_request_line(method, params, ""), reply)) reply.clear();
    return reply;
  }

  // Until "status" shows `blocks` blocks, loaded: the seconds since the spawn, or none
  // when the daemon ended or took longer than ten minutes.
  std::optional<double> wait_started(uint64_t blocks) const {
    std::string reply;
    while (Clock::now() - started_ < std::chrono::minutes(10)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return std::nullopt;
      const auto status = nlohmann::json::parse(call("status", "{}", reply), nullptr, false);
      if (status.is_object() && status.contains("result")) {
        const auto& r = status["result"];
        if (r.value("loading", true) == false && r.value("blocks", uint64_t{0}) == blocks)
          return std::chrono::duration<double>(Clock::now() - started_).count();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

 private:
  std::string rpc_;
  pid_t pid_ = -1;
  Clock::time_point started_;
};

// The blocks of a "get_blocks" reply, counted by their headers' one "prev_hash" each
// (parsing the reply would cost more than the node's answer).
uint64_t blocks_in_page(const std::string& reply) {
  if (!reply.starts_with("{") || reply.find("\"result\":[") == std::string::npos) return 0;
  uint64_t n = 0;
  for (auto at = reply.find("\"prev_hash\":"); at != std::string::npos; at = reply.find("\"prev_hash\":", at + 1)) ++n;
  return n;
}

struct Figures {
  double blocks = 0, utxos = 0, file_mb = 0, rss_mb = 0, hwm_mb = 0, start_s = 0, utxo_mb = 0;
  double empty_start_s = 0;  // the empty node's, in the same run
};
std::map<std::pair<uint64_t, size_t>, Figures> measured;  // by blocks and transactions a block

// Heap bytes in use in this process, every arena and mapped chunk counted.
double heap_mb() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1048576.0;
}

// What the UTXO set of the chain in `dir` holds on the heap: the growth of a copy of it,
// in this process (the chain loaded the way the daemon loads it).
double utxo_set_mb(const fs::path& dir) {
  auto loaded = storage::ChainStore(program_store_options()).load_or_new(dir, types::NetworkId::Devnet);
  if (!loaded) fatal("bench: load failed: " + loaded.error().message);
  const double before = heap_mb();
  const auto copy = loaded->ledger().utxos;
  benchmark::DoNotOptimize(copy);
  return heap_mb() - before;
}

// Args: blocks, transactions a block.
void BM_DaemonCost(benchmark::State& state) {
  const auto blocks = static_cast<uint64_t>(state.range(0));
  const auto txs = static_cast<size_t>(state.range(1));
  const fs::path source = cached_chain(blocks, txs);
  Figures f;
  f.blocks = static_cast<double>(blocks);
  f.utxos = std::stod(read_text(source / "utxos"));
  f.file_mb = static_cast<double>(fs::file_size(source / "chain" / "blocks.bin")) / 1048576.0;
  f.utxo_mb = utxo_set_mb(source / "chain");
  for (auto _ : state) {
    quintaros::bench::BenchDir empty_dir, dir;
    double empty_rss = 0, empty_hwm = 0;
    {
      Daemon empty(empty_dir.path() / "chain");
      const auto empty_start = empty.wait_started(0);
      if (!empty_start) {
        state.SkipWithError("the empty node did not start");
        break;
      }
      f.empty_start_s = *empty_start;
      empty_rss = read_mb(empty.pid(), "VmRSS:");
      empty_hwm = read_mb(empty.pid(), "VmHWM:");
    }
    fs::copy(source / "chain", dir.path() / "chain", fs::copy_options::recursive);
    Daemon node(dir.path() / "chain");
    const auto started = node.wait_started(blocks);
    if (!started) {
      state.SkipWithError("the node did not start on the chain");
      break;
    }
    f.start_s = *started;
    state.counters["start_cpu_s"] = cpu_seconds(node.pid());
    f.rss_mb = read_mb(node.pid(), "VmRSS:") - empty_rss;
    f.hwm_mb = read_mb(node.pid(), "VmHWM:") - empty_hwm;
    // Pages as a wallet walks them: each from where the last one ended.
    std::string reply;
    for (const char* walk : {"first", "second"}) {
      uint64_t from = 0, pages = 0;
      const auto begun = Clock::now();
      while (from < blocks) {
        node.call("get_blocks", "{\"from\":" + std::to_string(from) + ",\"limit\":128}", reply);
        const uint64_t count = blocks_in_page(reply);
        if (count == 0) {
          state.SkipWithError("a page did not come");
          return;
        }
        from += count;
        ++pages;
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      state.counters[std::string(walk) + "_page_ms"] = ms / static_cast<double>(pages);
    }
    state.counters["empty_rss_mb"] = empty_rss;
  }
  state.counters["file_mb"] = f.file_mb;
  state.counters["utxos"] = f.utxos;
  state.counters["start_s"] = f.start_s;
  state.counters["empty_start_s"] = f.empty_start_s;
  state.counters["rss_mb"] = f.rss_mb;
  state.counters["hwm_mb"] = f.hwm_mb;
  state.counters["rss_per_file"] = f.rss_mb / f.file_mb;
  // The goal: a quarter of the file above the empty node, plus the UTXO set.
  state.counters["utxo_mb"] = f.utxo_mb;
  state.counters["goal_mb"] = f.file_mb / 4 + f.utxo_mb;
  state.counters["rss_per_goal"] = f.rss_mb / (f.file_mb / 4 + f.utxo_mb);
  measured[{blocks, txs}] = f;
}

// Each figure of the longer chain of a shape plus its growth per block between the two
// chains of that shape, carried to `blocks`.
double extrapolated(const Figures& shorter, const Figures& longer, double Figures::*figure, double blocks) {
  const double per_block = (longer.*figure - shorter.*figure) / (longer.blocks - shorter.blocks);
  return longer.*figure + per_block * (blocks - longer.blocks);
}

// The two longest chains of a shape.
std::pair<const Figures*, const Figures*> longest_pair(size_t txs) {
  const auto& counts = kChains.at(txs);
  const auto shorter = measured.find({counts[counts.size() - 2], txs});
  const auto longer = measured.find({counts.back(), txs});
  if (shorter == measured.end() || longer == measured.end()) return {nullptr, nullptr};
  return {&shorter->second, &longer->second};
}

void BM_DaemonCostExtrapolated(benchmark::State& state) {
  for (auto _ : state) {
  }
  const auto [ten, ten_long] = longest_pair(10);
  const auto [one, one_long] = longest_pair(1);
  if (!ten || !one) {
    state.SkipWithError("run every chain first (no filter)");
    return;
  }
  constexpr double kBlocks = 1'000'000;
  auto growth_kb = [](const Figures& a, const Figures& b) { return (b.rss_mb - a.rss_mb) / (b.blocks - a.blocks) * 1024; };
  state.counters["rss_kb_per_10tx_block"] = growth_kb(*ten, *ten_long);
  state.counters["rss_kb_per_1tx_block"] = growth_kb(*one, *one_long);
  // The growth of both shapes split into a cost per block and one per unspent output:
  // two equations (one per shape) in the two unknowns.
  const double db1 = one_long->blocks - one->blocks, du1 = one_long->utxos - one->utxos;
  const double db10 = ten_long->blocks - ten->blocks, du10 = ten_long->utxos - ten->utxos;
  const double dr1 = (one_long->rss_mb - one->rss_mb) * 1048576, dr10 = (ten_long->rss_mb - ten->rss_mb) * 1048576;
  const double det = db1 * du10 - db10 * du1;
  state.counters["rss_b_per_block"] = (dr1 * du10 - dr10 * du1) / det;
  state.counters["rss_b_per_utxo"] = (db1 * dr10 - db10 * dr1) / det;
  state.counters["M_utxos"] = extrapolated(*ten, *ten_long, &Figures::utxos, kBlocks) / 1e6;
  state.counters["file_gb"] = extrapolated(*ten, *ten_long, &Figures::file_mb, kBlocks) / 1024;
  state.counters["utxo_gb"] = extrapolated(*ten, *ten_long, &Figures::utxo_mb, kBlocks) / 1024;
  state.counters["rss_gb"] = extrapolated(*ten, *ten_long, &Figures::rss_mb, kBlocks) / 1024;
  state.counters["hwm_gb"] = extrapolated(*ten, *ten_long, &Figures::hwm_mb, kBlocks) / 1024;
  state.counters["start_s"] = extrapolated(*ten, *ten_long, &Figures::start_s, kBlocks);
}

}  // namespace

BENCHMARK(BM_DaemonCost)
    ->Args({1'000, 10})
    ->Args({3'000, 10})
    ->Args({1'000, 1})
    ->Args({10'000, 1})
    ->Args({15'000, 1})
    ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DaemonCostExtrapolated)->Iterations(1);
