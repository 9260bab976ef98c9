// The maintenance commands on a long devnet chain stored as JSON lines:
//  - migrate-storage rewriting it as "blocks.bin" (decode, encode, decode again, compare
//    every hash, swap), reported with the bytes before and after;
//  - the doctor on the migrated directory, which reads the record and file sizes and
//    never replays: it must stay far below a second whatever the chain's length;
//  - beside the doctor, a trusted load of the same directory by the chain store, the
//    cheapest way a node itself can look at it; the ratio is the figure to read.
// The chain is mined once with simulated time and cached under the system's temporary
// folder ("quintaros-bench-devnet-<n>"); QUINTAROS_BENCH_BLOCKS sets n (10,000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../tests/storage/chain_fixture.h"
#include "quintaros-tendwell/commands.h"
#include "quintarosd/snapshot_commands.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/fatal.h"

namespace {

namespace fs = std::filesystem;
namespace storage = quintaros::storage;
using quintaros::types::NetworkId;

// A benchmark is a program of its own: it runs on the system clock and environment.
storage::StoreOptions bench_options() {
  storage::StoreOptions o;
  o.env = &storage::Env::posix();
  o.clock = &quintaros::types::system_clock();
  o.environment = &quintaros::types::system_environment();
  return o;
}

uint64_t chain_length() {
  const char* v = std::getenv("QUINTAROS_BENCH_BLOCKS");
  return v ? std::strtoull(v, nullptr, 10) : 10'000;
}

// The cached JSON-lines directory of the chain (mined on the first run only).
fs::path cached_json_chain() {
  const uint64_t n = chain_length();
  const fs::path dir = fs::temp_directory_path() / ("quintaros-bench-devnet-" + std::to_string(n));
  if (fs::exists(dir / "chain-meta.json")) return dir;
  const fs::path building = dir.string() + ".building";
  fs::remove_all(building);
  fs::create_directories(building);
  std::FILE* f = std::fopen((building / "blocks.jsonl").c_str(), "w");
  if (f == nullptr) quintaros::types::fatal("bench: cannot create the chain file");
  std::fclose(f);
  const auto& chain = storage::test_support::devnet_chain(n);
  if (!storage::ChainStore(bench_options()).save(building, chain)) quintaros::types::fatal("bench: save failed");
  fs::rename(building, dir);
  return dir;
}

// Standard output sent to /dev/null while it lives (the commands print their reports).
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A fresh copy of the cached directory, outside the timed region.
fs::path fresh_copy(const fs::path& from, const std::string& name) {
  const fs::path to = fs::temp_directory_path() / name;
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  return to;
}

void BM_MigrateStorage(benchmark::State& state) {
  const fs::path source = cached_json_chain();
  const uint64_t before = fs::file_size(source / "blocks.jsonl");
  uint64_t after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = fresh_copy(source, "quintaros-bench-migrate");
    std::expected<void, quintaros::types::Error> r;
    {
      Quiet quiet;
      state.ResumeTiming();
      r = quintaros::quintarosd_app::migrate_storage_command(dir, bench_options());
      state.PauseTiming();
    }
    if (!r) quintaros::types::fatal("bench: migration failed: " + r.error().message());
    after = fs::file_size(dir / "blocks.bin");
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(chain_length());
  state.counters["bytes_before"] = static_cast<double>(before);
  state.counters["bytes_after"] = static_cast<double>(after);
}
BENCHMARK(BM_MigrateStorage)->Unit(benchmark::kSecond)->Iterations(1);

// The migrated directory, made once and removed at exit.
struct RemovedAtExit {
  fs::path path;
  ~RemovedAtExit() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& migrated() {
  static const RemovedAtExit dir{[] {
    const fs::path d = fresh_copy(cached_json_chain(), "quintaros-bench-doctor");
    Quiet quiet;
    if (!quintaros::quintarosd_app::migrate_storage_command(d, bench_options())) quintaros::types::fatal("bench: migration failed");
    return d;
  }()};
  return dir.path;
}

void BM_Doctor(benchmark::State& state) {
  const fs::path& dir = migrated();
  for (auto _ : state) {
    auto report = quintaros::tendwell_app::doctor(NetworkId::Devnet, dir);
    if (!report || quintaros::tendwell_app::doctor_status(*report) != 0) quintaros::types::fatal("bench: doctor failed");
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_Doctor)->Unit(benchmark::kMillisecond);

void BM_TrustedLoadReference(benchmark::State& state) {
  const fs::path& dir = migrated();
  const storage::ChainStore store(bench_options());
  for (auto _ : state) {
    auto chain = store.load_or_new(dir, NetworkId::Devnet);
    if (!chain) quintaros::types::fatal("bench: load failed");
    benchmark::DoNotOptimize(chain);
  }
}
BENCHMARK(BM_TrustedLoadReference)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
