// The trusted prefix of a chain file read and decoded on worker threads, a run of
// consecutive records at a time, and handed to the one applier in order. A worker reads
// its run's bytes itself (Env::read_at), decodes each record, checks that its body
// hashes to its header's root, hashes the header and counts what the run's blocks do to
// the UTXO commitment sum, so the applier only links and applies.
//
// At most `threads + 1` runs are read ahead of the applier, each at most kRunRecords
// records or kRunBytes bytes (beyond its first record), so memory stays bounded.
//
// Thread rules: one applier calls next(); the boundaries must outlive this object. The
// destructor stops the workers and joins them (a worker finishes its run first).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "consensus/blocks.h"
#include "ledger/utxo.h"
#include "storage/codec.h"
#include "storage/env.h"
#include "types/hash256.h"

namespace quintaros::storage::detail {

inline constexpr size_t kTrustedReaders = 6;
inline constexpr size_t kRunRecords = 64;
inline constexpr uint64_t kRunBytes = uint64_t{256} << 10;

class TrustedRuns {
 public:
  struct Source {
    Env& env;
    std::filesystem::path file;
    codec::Format format;
    const codec::Boundaries& bounds;
    size_t count;  // records [0, count) of the boundaries
  };
  struct Run {
    size_t first = 0;  // the index of its first record
    // One per record; none from the first record that cannot be read, does not decode or
    // does not hash to its header's body root.
    std::vector<std::optional<consensus::Block>> blocks;
    std::vector<types::Hash256> hashes;  // of each block held
    // The held blocks' output commitments less their input commitments.
    ledger::utxo::UtxoSet::SumChange sum_change;
  };

  TrustedRuns(Source source, size_t threads);
  ~TrustedRuns();
  TrustedRuns(const TrustedRuns&) = delete;
  TrustedRuns& operator=(const TrustedRuns&) = delete;

  // The next run in order, waiting for it; none after the last.
  std::optional<Run> next();
  // Hands a run the applier is done with back, so that a worker frees what it still
  // holds instead of the applier.
  void recycle(Run run);

 private:
  void work();
  Run read(size_t r) const;
  static void count_sum_change(Run& run);

  Source source_;
  std::vector<std::pair<size_t, size_t>> runs_;  // [first, end) records of each run
  size_t ahead_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t taken_ = 0;     // runs handed to workers
  size_t consumed_ = 0;  // runs handed to the applier
  std::map<size_t, Run> ready_;
  std::vector<Run> spent_;  // recycled runs, freed by the next worker to look
  std::vector<std::jthread> workers_;
};

}  // namespace quintaros::storage::detail
