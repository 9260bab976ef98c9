// The wallet's receiving path: the receive test per output as scanning runs it (one
// core), beside the cryptography's own figure for the same foreign outputs; and a whole
// `sync` against a scripted loopback node serving pages of a devnet-shaped chain, in
// outputs per second end to end, with the receive test on one core and on eight.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../tests/crypto/inputs.h"
#include "consensus/blocks.h"
#include "crypto/stealth.h"
#include "types/environment.h"
#include "wallet/node_fixture.h"
#include "wallet/scan_parallel.h"
#include "wallet/sync.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {
namespace {

constexpr std::string_view kTag = "quintaros:devnet:v8";

const crypto::WalletKeys& mine() {
  static const crypto::WalletKeys k = crypto::test_support::keys_from(1);
  return k;
}

// Foreign outputs as a chain carries them: real outputs to someone else, copied with
// fresh commitments so that no two are alike (making 100,000 range proofs would take
// minutes; the receive test never looks at the proof).
std::vector<crypto::Output> foreign(size_t n) {
  static const std::vector<crypto::Output> base = [] {
    const auto other = crypto::test_support::keys_from(2);
    std::vector<crypto::Output> v;
    for (int i = 0; i < 64; ++i) v.push_back(crypto::stealth::create_output(other.address(), 1000, {}, as_bytes(kTag))->output);
    return v;
  }();
  std::vector<crypto::Output> out;
  for (size_t i = 0; i < n; ++i) {
    crypto::Output o = base[i % base.size()];
    for (int b = 0; b < 8; ++b) o.commit.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
    out.push_back(std::move(o));
  }
  return out;
}

void BM_ReceiveTestPerOutput_OneCore(benchmark::State& state) {
  std::vector<consensus::Block> blocks(1);
  blocks[0].body.outputs = foreign(4096);
  const std::set<Commitment> known;
  for (auto _ : state) benchmark::DoNotOptimize(receive_all(mine(), blocks, known, 1));
  state.counters["outputs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 4096), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveTestPerOutput_OneCore)->Unit(benchmark::kMillisecond);

void BM_ReceiveTestPerOutput_ReferenceCryptoScan(benchmark::State& state) {
  const auto outs = foreign(4096);
  const Bytes32 spend = mine().address().spend_public;
  for (auto _ : state)
    for (const auto& o : outs) benchmark::DoNotOptimize(crypto::stealth::scan_output(mine().scan_secret(), spend, o));
  state.counters["outputs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * 4096), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveTestPerOutput_ReferenceCryptoScan)->Unit(benchmark::kMillisecond);

// A chain of `blocks` blocks with `per_block` foreign outputs each and one of the
// wallet's own every 25 blocks.
testing::FakeChain& chain(size_t blocks, size_t per_block) {
  static testing::FakeChain c = [&] {
    testing::FakeChain fc;
    const auto outs = foreign(blocks * per_block);
    for (size_t b = 0; b < blocks; ++b) {
      std::vector<crypto::Output> page(outs.begin() + static_cast<std::ptrdiff_t>(b * per_block),
                                       outs.begin() + static_cast<std::ptrdiff_t>((b + 1) * per_block));
      if (b % 25 == 0) page.push_back(crypto::stealth::create_output(mine().address(), 5, {}, as_bytes(kTag))->output);
      fc.add_block(std::move(page));
    }
    return fc;
  }();
  return c;
}

// Full sync from height 0 through the node client and the JSON pages; the node answers
// from pages it renders once, so the figure is the wallet's side.
void BM_SyncEndToEnd(benchmark::State& state) {
  const size_t blocks = 1000, per_block = 20;
  auto& c = chain(blocks, per_block);
  std::map<uint64_t, std::string> pages;
  for (uint64_t from = 0; from <= blocks; from += 128)
    pages[from] = testing::Reply::result(c.page(from, 128)).lines[0];
  const std::string status = testing::Reply::result(c.status()).lines[0];
  testing::ScriptNode node([&](const nlohmann::json& req, const std::string&) {
    if (req["method"] == "status") return testing::Reply{{status}};
    const uint64_t from = req["params"]["from"];
    auto it = pages.find(from);
    return it == pages.end() ? testing::Reply::result(nlohmann::json::array()) : testing::Reply{{it->second}};
  });
  types::MapEnvironment env;
  const NodeClient client(node.address(), env);
  // A private scratch directory, removed at the end.
  std::string pattern = (std::filesystem::temp_directory_path() / "quintaros-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) state.SkipWithError("mkdtemp failed");
  struct Scratch {
    std::filesystem::path p;
    const std::filesystem::path& path() const { return p; }
    ~Scratch() { std::filesystem::remove_all(p); }
  } dir{pattern};
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir.path() / "w");
    // The wallet of the fixed keys, so that its own outputs are found.
    std::filesystem::create_directories(dir.path() / "w");
    {
      std::FILE* f = std::fopen((dir.path() / "w" / "wallet.seed").c_str(), "w");
      for (int i = 0; i < 32; ++i) std::fputs("01", f);
      std::fclose(f);
    }
    auto w = Wallet::open_at(dir.path() / "w", types::NetworkId::Devnet, "wallet.seed");
    state.ResumeTiming();
    auto found = sync(*w, client, 0, {static_cast<size_t>(state.range(0))});
    if (!found || *found != (blocks + 24) / 25) state.SkipWithError("the sync did not find the wallet's outputs");
  }
  state.counters["outputs/s"] = benchmark::Counter(static_cast<double>(state.iterations() * blocks * per_block),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncEndToEnd)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace quintaros::wallet
