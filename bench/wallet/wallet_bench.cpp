// The wallet's receiving path.
//
// - The receive test per output as scanning runs it, on one core, beside the
//   cryptography's own scan of the same foreign outputs (the floor it stands on).
// - One node page read into blocks by the page reader, beside the general record reader.
// - A whole `sync` of a 5,000-block devnet-shaped chain carrying 100,000 foreign outputs
//   and 200 of the wallet's own, from a scripted loopback node that serves its pages from
//   memory the way a node cuts them, in outputs per second end to end, on one thread and
//   on eight, and per second of the process's processor time (which a busy machine does
//   not distort). Paging alone (fetch and read, nothing tested) is timed beside it. The
//   chain's pages take a while to render, so they are kept in a file under the build
//   folder and read back by later runs.
// - The same sync from a real node's RPC port, on a 2,000-block chain of ten
//   transactions a block: the node's pages and the wallet's paging together.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/crypto/inputs.h"
#include "consensus/blocks.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"
#include "types/environment.h"
#include "types/json_reader.h"
#include "node/node_inner.h"
#include "node/rpc/server.h"
#include "support/loopback.h"
#include "support/scripted_node.h"
#include "support/ten_tx_chain.h"
#include "wallet/page_reader.h"
#include "wallet/scan_parallel.h"
#include "wallet/sync.h"
#include "wallet/wallet.h"

#ifndef QUINTAROS_BENCH_CACHE_DIR
#define QUINTAROS_BENCH_CACHE_DIR "."
#endif

namespace quintaros::wallet {
namespace {

constexpr std::string_view kTag = "quintaros:devnet:v8";

const crypto::WalletKeys& mine() {
  static const crypto::WalletKeys k = crypto::test_support::keys_from(1);
  return k;
}

// Foreign outputs as a chain carries them: real outputs to someone else, copied with a
// fresh commitment and a fresh ephemeral key each (R + i·B), so that no two are alike
// and the view tag lets one in 256 through to the one-time key, as on a chain. Making
// 100,000 range proofs would take minutes; the receive test never looks at the proof.
std::vector<crypto::Output> foreign(size_t n) {
  static const std::vector<crypto::Output> base = [] {
    const auto other = crypto::test_support::keys_from(2);
    std::vector<crypto::Output> v;
    for (int i = 0; i < 16; ++i)
      v.push_back(crypto::stealth::create_output(other.address(), 1000, {}, types::as_bytes(kTag))->output);
    return v;
  }();
  std::vector<crypto::Output> out;
  out.reserve(n);
  const auto first = crypto::Point::decode(base[0].ephemeral_pk);
  crypto::Point r = *first;
  constexpr size_t kBatch = 1024;
  std::vector<crypto::Point> points;
  std::vector<std::array<uint8_t, 32>> encoded;
  for (size_t done = 0; done < n;) {
    const size_t m = std::min(kBatch, n - done);
    points.clear();
    for (size_t k = 0; k < m; ++k) {
      points.push_back(r);
      r += crypto::Point::base();
    }
    encoded.resize(m);
    crypto::Point::batch_encode(points, encoded);
    for (size_t k = 0; k < m; ++k, ++done) {
      crypto::Output o = base[done % base.size()];
      for (int b = 0; b < 8; ++b) o.commit.bytes[b] = static_cast<uint8_t>(done >> (8 * b));
      o.ephemeral_pk = encoded[k];
      out.push_back(std::move(o));
    }
  }
  return out;
}

const std::vector<consensus::Block>& foreign_block() {
  static const std::vector<consensus::Block> blocks = [] {
    std::vector<consensus::Block> b(1);
    b[0].body.outputs = foreign(4096);
    return b;
  }();
  return blocks;
}

void BM_ReceiveTestPerOutput_OneCore(benchmark::State& state) {
  const auto& blocks = foreign_block();
  const std::set<Commitment> known;
  for (auto _ : state) benchmark::DoNotOptimize(receive_all(mine(), blocks, known, 1));
  state.counters["outputs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 4096), benchmark::Counter::kIsRate);
  state.counters["s/output"] = benchmark::Counter(static_cast<double>(state.iterations() * 4096),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReceiveTestPerOutput_OneCore)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What the crypto library's scan benchmark times: one call per output, the spend key
// passed as bytes.
void BM_ReceiveTestPerOutput_ReferenceCryptoScan(benchmark::State& state) {
  const auto& outs = foreign_block()[0].body.outputs;
  const types::Bytes32 spend = mine().address().spend_public;
  for (auto _ : state)
    for (const auto& o : outs) benchmark::DoNotOptimize(crypto::stealth::scan_output(mine().scan_secret(), spend, o));
  state.counters["outputs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 4096), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveTestPerOutput_ReferenceCryptoScan)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---- the chain of the sync benchmark

constexpr size_t kBlocks = 5000;
constexpr size_t kForeignPerBlock = 20;
constexpr size_t kOwnEvery = 25;  // 200 of the wallet's own
constexpr std::string_view kCacheMagic = "quintaros wallet sync pages v1 5000x20/25\n";

// The node's reply lines: "status", and "get_blocks" by start height.
struct ChainPages {
  std::string status;
  std::map<uint64_t, std::string> pages;
  size_t bytes = 0;
};

ChainPages render_pages() {
  testing::FakeChain fc;
  const auto outs = foreign(kBlocks * kForeignPerBlock);
  for (size_t b = 0; b < kBlocks; ++b) {
    std::vector<crypto::Output> block(outs.begin() + static_cast<std::ptrdiff_t>(b * kForeignPerBlock),
                                      outs.begin() + static_cast<std::ptrdiff_t>((b + 1) * kForeignPerBlock));
    if (b % kOwnEvery == 0)
      block.insert(block.begin() + static_cast<std::ptrdiff_t>(b % kForeignPerBlock),
                   crypto::stealth::create_output(mine().address(), 5, {}, types::as_bytes(kTag))->output);
    fc.add_block(std::move(block));
  }
  ChainPages c;
  c.status = testing::Reply::result(fc.status()).lines[0];
  for (uint64_t from = 0; from < kBlocks;) {
    const auto [begin, end] = fc.page_range(from, kPageLimit);
    c.pages[from] = testing::Reply::result(fc.page(from, kPageLimit)).lines[0];
    from = end;
  }
  return c;
}

// The file: the magic line, then each line as its length in decimal, a line feed and
// its bytes; the status line first, then the pages in height order with their start.
std::optional<ChainPages> load_pages(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string magic(kCacheMagic.size(), '\0');
  if (!in.read(magic.data(), static_cast<std::streamsize>(magic.size())) || magic != kCacheMagic) return std::nullopt;
  auto chunk = [&](std::string& out) {
    size_t n = 0;
    if (!(in >> n) || in.get() != '\n') return false;
    out.resize(n);
    return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
  };
  ChainPages c;
  if (!chunk(c.status)) return std::nullopt;
  for (;;) {
    uint64_t from = 0;
    if (!(in >> from)) break;
    if (in.get() != '\n') return std::nullopt;
    if (!chunk(c.pages[from])) return std::nullopt;
  }
  return c;
}

void store_pages(const ChainPages& c, const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << kCacheMagic << c.status.size() << '\n' << c.status;
    for (const auto& [from, line] : c.pages) out << from << '\n' << line.size() << '\n' << line;
    if (!out) return;
  }
  std::filesystem::rename(tmp, path);
}

const ChainPages& chain_pages() {
  static const ChainPages c = [] {
    const std::filesystem::path path = std::filesystem::path(QUINTAROS_BENCH_CACHE_DIR) / "wallet_sync_pages.bin";
    auto loaded = load_pages(path);
    if (!loaded) {
      loaded = render_pages();
      store_pages(*loaded, path);
    }
    for (const auto& [from, line] : loaded->pages) loaded->bytes += line.size();
    return std::move(*loaded);
  }();
  return c;
}

// ---- one page read

void page_read(benchmark::State& state, bool compact) {
  const auto& c = chain_pages();
  const std::string& line = c.pages.begin()->second;
  for (auto _ : state) {
    if (compact) {
      auto page = read_page_compact(line);
      if (!page || !page->result) state.SkipWithError("the page reader refused the node's page");
      benchmark::DoNotOptimize(page);
    } else {
      auto page = types::from_json<PageReply>(line);
      if (!page) state.SkipWithError("the record reader refused the node's page");
      benchmark::DoNotOptimize(page);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
void BM_PageRead(benchmark::State& state) { page_read(state, true); }
void BM_PageRead_ReferenceRecordReader(benchmark::State& state) { page_read(state, false); }
// What paging does to a reply before handing its reading to a worker.
void BM_PageCount(benchmark::State& state) {
  const std::string& line = chain_pages().pages.begin()->second;
  for (auto _ : state) {
    auto n = count_page_blocks(line);
    if (!n) state.SkipWithError("the counter refused the node's page");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_PageRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageCount)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageRead_ReferenceRecordReader)->Unit(benchmark::kMillisecond);

// ---- the whole sync

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Full sync from height 0 through the node client and the JSON pages, into a fresh
// wallet each time. The node answers from the lines it holds, so the figure is the
// wallet's side (and the loopback copy).
std::unique_ptr<testing::ScriptNode> serve_pages(const ChainPages& c) {
  static const std::string empty = testing::Reply::result(nlohmann::json::array()).lines[0];
  return std::make_unique<testing::ScriptNode>([&c](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "status") return testing::Reply{{c.status}};
    const uint64_t from = req["params"]["from"];
    auto it = c.pages.find(from);
    return testing::Reply{{it == c.pages.end() ? empty : it->second}};
  });
}

// Paging alone, as sync's own thread does it: every page fetched and read into blocks,
// nothing tested. The sync on many threads cannot end before this.
void fetch_and_read_pages(benchmark::State& state, const std::string& address) {
  types::MapEnvironment env;
  const NodeClient client(address, env);
  std::string line;
  for (auto _ : state) {
    for (uint64_t from = 0;;) {
      auto got =
          client.call_line_into("get_blocks", types::JsonAny::object({{"from", from}, {"limit", kPageLimit}}), line);
      auto page = got ? read_page_compact(line) : std::nullopt;
      if (!page || !page->result) {
        state.SkipWithError("a page did not read");
        break;
      }
      if (page->result->empty()) break;
      from += page->result->size();
    }
  }
}

void BM_FetchAndReadPages(benchmark::State& state) {
  const auto& c = chain_pages();
  const auto node = serve_pages(c);
  fetch_and_read_pages(state, node->address());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_FetchAndReadPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Full syncs from height 0 into a fresh wallet each time, through the node client at
// `address`, expecting `own` of the chain's `outputs` to be the wallet's.
void sync_end_to_end(benchmark::State& state, const std::string& address, size_t outputs_in_chain, size_t own) {
  types::MapEnvironment env;
  const NodeClient client(address, env);
  std::string pattern = (std::filesystem::temp_directory_path() / "quintaros-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  struct Scratch {
    std::filesystem::path p;
    ~Scratch() { std::filesystem::remove_all(p); }
  } dir{pattern};
  double cpu = 0;
  std::string seed;
  for (int i = 0; i < 32; ++i) seed += "01";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir.p / "w");
    std::filesystem::create_directories(dir.p / "w");
    std::ofstream(dir.p / "w" / "wallet.seed") << seed;
    auto w = Wallet::open_at(dir.p / "w", types::NetworkId::Devnet, "wallet.seed", storage::Env::posix());
    if (!w) {
      state.SkipWithError("the wallet did not open");
      break;
    }
    const double cpu_before = process_cpu_seconds();
    state.ResumeTiming();
    auto found = sync(*w, client, 0, {static_cast<size_t>(state.range(0))});
    state.PauseTiming();
    cpu += process_cpu_seconds() - cpu_before;
    state.ResumeTiming();
    if (!found || *found != own) {
      state.SkipWithError("the sync did not find the wallet's outputs");
      break;
    }
  }
  const double outputs = static_cast<double>(state.iterations() * outputs_in_chain);
  state.counters["outputs/s"] = benchmark::Counter(outputs, benchmark::Counter::kIsRate);
  // Per second of processor time, every thread of the process counted (the node's
  // too): what a sync costs whatever else the machine runs.
  state.counters["outputs/cpu-s"] = outputs / cpu;
}

void BM_SyncEndToEnd(benchmark::State& state) {
  const auto& c = chain_pages();
  const auto served = serve_pages(c);
  const size_t own = (kBlocks + kOwnEvery - 1) / kOwnEvery;
  sync_end_to_end(state, served->address(), kBlocks * kForeignPerBlock + own, own);
  state.counters["pages"] = static_cast<double>(c.pages.size());
  state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
}
BENCHMARK(BM_SyncEndToEnd)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// ---- the whole sync from a real node

// 2,000 blocks of ten transactions (a coinbase and twenty outputs each, every 25th block
// paying the wallet once), served by a node state behind its real RPC port.
constexpr size_t kNodeBlocks = 2000;

const consensus::Chain& node_chain() {
  static const consensus::Chain chain = [] {
    const auto outs = foreign(kNodeBlocks * bench::kTxOutputsPerBlock);
    return bench::ten_tx_chain(kNodeBlocks, [&](uint64_t h) {
      const auto first = outs.begin() + static_cast<std::ptrdiff_t>(h * bench::kTxOutputsPerBlock);
      std::vector<crypto::Output> block(first, first + static_cast<std::ptrdiff_t>(bench::kTxOutputsPerBlock));
      // An odd place: the next block spends the even ones.
      if (h % kOwnEvery == 0)
        block[2 * (h / kOwnEvery % bench::kTxsPerBlock) + 1] =
            crypto::stealth::create_output(mine().address(), 5, {}, types::as_bytes(kTag))->output;
      return block;
    });
  }();
  return chain;
}

struct ServingNode {
  node::NodeRef state;
  std::shared_ptr<node::Shutdown> shutdown = std::make_shared<node::Shutdown>();
  std::shared_ptr<node::Workers> workers = std::make_shared<node::Workers>();
  std::string address;
  ~ServingNode() {
    shutdown->request();
    (void)workers->join_all_bounded(std::chrono::seconds(5));
  }
};

std::unique_ptr<ServingNode> serve_chain(const consensus::Chain& chain) {
  auto s = std::make_unique<ServingNode>();
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &types::system_clock();
  o.environment = &types::system_environment();
  o.env = &storage::Env::posix();
  s->state = std::make_shared<node::NodeState>(storage::ChainStore(o), chain);
  s->state->inner.clock = &types::system_clock();
  s->state->inner.network = types::NetworkId::Devnet;
  s->address = "127.0.0.1:" + std::to_string(bench::free_loopback_port());
  static const types::MapEnvironment env;
  auto binding = node::bind_rpc(s->address, env);
  if (!binding || !*binding) types::fatal("cannot bind the RPC port");
  node::spawn_rpc(std::move(**binding), s->address,
                  node::ThreadJob{.node = s->state, .shutdown = s->shutdown, .workers = s->workers,
                                  .clock = s->state->inner.clock, .env = &env});
  const NodeClient client(s->address, env);
  for (int i = 0; i < 500 && !client.call("banner", types::JsonAny::object({})); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return s;
}

void BM_SyncEndToEnd_RealNode(benchmark::State& state) {
  const auto& chain = node_chain();
  const auto node = serve_chain(chain);
  const size_t own = (kNodeBlocks + kOwnEvery - 1) / kOwnEvery;
  size_t outputs = 0;
  for (const auto& b : chain.blocks()) outputs += b.body.outputs.size();
  sync_end_to_end(state, node->address, outputs, own);
}
void BM_FetchAndReadPages_RealNode(benchmark::State& state) {
  const auto node = serve_chain(node_chain());
  fetch_and_read_pages(state, node->address);
}
BENCHMARK(BM_FetchAndReadPages_RealNode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SyncEndToEnd_RealNode)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace quintaros::wallet
