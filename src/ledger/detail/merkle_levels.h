// The UTXO set's leaves in commitment order and the levels of their last Merkle fold,
// so that a root after a block rehashes only the nodes the block changed.
// Internal to utxo.cpp.
//
// An insertion or removal shifts every leaf after it by one. Between two changes the
// leaves are the old ones shifted by the net count of changes before them; where that
// shift is even, each pair of them is an old pair, so the parents are the old parents
// shifted by half as much and are moved, not hashed. A shift that halves to odd on some
// level ends the reuse above it. Nodes with a changed child, or over an odd shift, are
// rehashed.
//
// Threads: no lock; the owning set serialises every call, root() included, which
// updates the kept levels. refold() runs chunk folds on up to `workers` threads and
// joins them before it returns; they only read the leaves and write disjoint ranges.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "types/bytes.h"
#include "types/hash256.h"

namespace quintaros::ledger::utxo::detail {

using types::Hash256;

// Where a refold reads its leaves from.
class LeafSource {
 public:
  virtual ~LeafSource() = default;
  // Leaves from `begin` on, at least one and at most end - begin of them, in order and
  // contiguous: in place where the source keeps them so, else written to `scratch`.
  // Called from several threads at once, each with its own scratch.
  virtual std::span<const Hash256> view(size_t begin, size_t end, std::vector<Hash256>& scratch) const = 0;
};

// 2^12 leaves per chunk: the first 12 levels of one chunk need no other chunk, so chunks
// fold on separate threads and the levels above are folded on the calling thread.
inline constexpr size_t kChunkLog = 12;
inline constexpr size_t kChunk = size_t{1} << kChunkLog;

// Positions [begin, end) of a level hold what positions [begin - shift, end - shift)
// held when the levels were last folded.
struct Kept {
  size_t begin = 0;
  size_t end = 0;
  ptrdiff_t shift = 0;
};

// Brings `levels` (levels[k] is level k + 1 of the fold, level 0 being the leaves) up to
// date for the `n` leaves of `leaves` and returns the root: 32 zero bytes for no leaf,
// the leaf itself for one. `kept` lists, in ascending order and disjoint, the leaves
// that are unchanged since the levels were last folded over `before` leaves (empty when
// the levels are new or stale); every kept node above them is moved, every other node
// hashed. Chunks fold on worker threads when at least four of them changed: one thread
// for every four, at least two and at most `workers`.
Hash256 refold(const LeafSource& leaves, size_t n, size_t before, std::span<const Kept> kept,
               std::vector<std::vector<Hash256>>& levels, unsigned workers);

// Ordered (commitment, leaf) pairs in runs of at most kRunMax, so that a change moves at
// most one run's entries, with the levels of the last fold and the keys changed since.
class LeafRuns {
 public:
  static constexpr size_t kRunMax = 1024;

  // `key` must not be present.
  void insert(const types::Bytes32& key, const Hash256& leaf);
  // Nothing when `key` is absent.
  void erase(const types::Bytes32& key);
  // Empties the runs; append() then refills them in ascending key order.
  void clear();
  // `key` above every key present.
  void append(const types::Bytes32& key, const Hash256& leaf);

  // The levels and root of a finished fold, with the number of leaves they cover.
  struct Fold {
    std::vector<std::vector<Hash256>> levels;
    Hash256 root{};
    size_t size = 0;
    bool complete = false;  // false: the runs had changed since their last fold
  };
  // Takes the kept fold out (the runs then refold from the start when next asked).
  Fold release_fold();
  // Keeps `fold` as the fold of these runs when it covers as many leaves; the caller
  // vouches that they are the same leaves. False (nothing changes) otherwise.
  bool adopt_fold(Fold fold);

  size_t size() const { return size_; }
  // The root of the leaves in order, rehashing only what changed since the last fold
  // (on up to `workers` threads, see refold). Updates the kept levels.
  Hash256 root(unsigned workers) const;

 private:
  struct Run {
    std::vector<types::Bytes32> keys;
    std::vector<Hash256> leaves;
  };
  class Source;

  // The first run whose last key is not below `key`, or the last run.
  size_t run_for(const types::Bytes32& key) const;
  // Notes a change at `key`, which was present before it when `was_present`.
  void touched(const types::Bytes32& key, bool was_present);
  // The leaves unchanged since the last fold, from the changed keys; `starts` holds
  // where each run begins.
  std::vector<Kept> kept_leaves(const std::vector<size_t>& starts) const;

  std::vector<Run> runs_;
  size_t size_ = 0;

  mutable std::vector<std::vector<Hash256>> levels_;
  mutable Hash256 root_{};
  mutable size_t folded_size_ = 0;  // leaves under levels_
  mutable bool stale_ = false;      // a change since the last fold (or none yet made)
  mutable bool from_start_ = true;  // the levels are no guide: refold everything
  // With stale_ and not from_start_: each key changed since the last fold, with whether
  // it was present then, in the order of the changes (a key may repeat).
  mutable std::vector<std::pair<types::Bytes32, bool>> changes_;
};

}  // namespace quintaros::ledger::utxo::detail
