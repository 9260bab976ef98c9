// The UTXO set's leaves in commitment order and the levels of their last Merkle fold,
// so that a root after a block refolds only from the first leaf the block changed.
// Internal to utxo.cpp.
//
// An insertion or removal at position p shifts every leaf after it, so every node above
// positions p and later changes, and none before: the refold starts at p on each level
// (p >> k on level k) and the nodes before it are kept.
//
// Threads: no lock; the owning set serialises every call, root() included, which
// updates the kept levels. refold() runs chunk folds on up to `workers` threads and
// joins them before it returns; they only read the leaves and write disjoint ranges.
#pragma once

#include <cstddef>
#include <vector>

#include "types/bytes.h"
#include "types/hash256.h"

namespace quintaros::ledger::utxo::detail {

using types::Hash256;

// Where a refold reads its leaves from.
class LeafSource {
 public:
  virtual ~LeafSource() = default;
  // Copies leaves [begin, end) to out. Called from several threads at once.
  virtual void copy(size_t begin, size_t end, Hash256* out) const = 0;
};

// 2^12 leaves per chunk: the first 12 levels of one chunk need no other chunk, so chunks
// fold on separate threads and the levels above are folded on the calling thread.
inline constexpr size_t kChunkLog = 12;
inline constexpr size_t kChunk = size_t{1} << kChunkLog;

// Brings `levels` (levels[k] is level k + 1 of the fold, level 0 being the leaves) up to
// date for the `n` leaves of `leaves`, given that the first `from` leaves are those the
// levels were last folded over (so from <= n, and 0 when the levels are new or stale),
// and returns the root: 32 zero bytes for no leaf, the leaf itself for one. Chunks fold
// on up to `workers` threads when at least four of them changed.
Hash256 refold(const LeafSource& leaves, size_t n, size_t from, std::vector<std::vector<Hash256>>& levels,
               unsigned workers);

// Ordered (commitment, leaf) pairs in runs of at most kRunMax, so that a change moves at
// most one run's entries, with the levels of the last fold and the smallest commitment
// changed since.
class LeafRuns {
 public:
  static constexpr size_t kRunMax = 1024;

  // `key` must not be present.
  void insert(const Bytes32& key, const Hash256& leaf);
  // Nothing when `key` is absent.
  void erase(const Bytes32& key);
  // Empties the runs; append() then refills them in ascending key order.
  void clear();
  // `key` above every key present.
  void append(const Bytes32& key, const Hash256& leaf);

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
  // The root of the leaves in order, refolded from the first changed leaf on (on up to
  // `workers` threads, see refold). Updates the kept levels.
  Hash256 root(unsigned workers) const;

 private:
  struct Run {
    std::vector<Bytes32> keys;
    std::vector<Hash256> leaves;
  };
  class Source;

  // The first run whose last key is not below `key`, or the last run.
  size_t run_for(const Bytes32& key) const;
  // The number of keys below `key`.
  size_t rank(const Bytes32& key) const;
  void touched(const Bytes32& key);

  std::vector<Run> runs_;
  size_t size_ = 0;

  mutable std::vector<std::vector<Hash256>> levels_;
  mutable Hash256 root_{};
  mutable bool stale_ = false;      // a change since the last fold (or none yet made)
  mutable bool from_start_ = true;  // the levels are no guide: refold everything
  mutable Bytes32 first_change_{};  // with stale_ and not from_start_: the smallest key changed
};

}  // namespace quintaros::ledger::utxo::detail
