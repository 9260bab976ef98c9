// The set of unspent outputs, keyed by commitment, with the two summaries that make the
// frequent questions cheap: the running sum of all commitments (supply check) and each
// entry's Merkle leaf hash under the current leaf version (the UTXO root of every header).
//
// The root under the current leaf version is kept between calls: the leaves sit in order
// beside the map, with the levels of the last fold, and a root after a block rehashes
// only the nodes over what the block inserted or removed (see detail/merkle_levels.h).
//
// Changes made without the sum (a trusted start) are kept aside in hash tables and
// settled by recount_sum: the set is changed block by block but read only at the end, so
// the ordered map and the leaves are built once, in bulk, instead of an ordered
// insertion per output.
//
// Thread rules: no lock of its own; the owning ledger serialises access, and that covers
// root_with too, which updates the kept levels although it is const. root_with starts
// worker threads only when its caller allows more than one, for large sets; they only
// read the leaves, write disjoint parts of the levels, and are joined before it returns.
// Plain value: copying copies every entry, both summaries and the kept levels.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crypto/ristretto.h"
#include "ledger/detail/merkle_levels.h"
#include "types/bytes.h"
#include "types/hash256.h"

namespace quintaros::ledger::utxo {

using types::Hash256;

struct UtxoEntry {
  types::Bytes32 output_pk{};    // the output's one-time key
  uint64_t height = 0;    // height of the block that created it
  bool is_coinbase = false;
  bool operator==(const UtxoEntry&) const = default;
};

// Leaf hashes: v2 covers (commitment, output_pk, height); v3 adds is_coinbase under its own tag.
Hash256 leaf_hash(const types::Bytes32& commitment, const UtxoEntry& entry, bool v3);
// hash_multi("quintaros:merkle:v2"; left, right).
Hash256 inner_hash(const Hash256& left, const Hash256& right);

// Root of a list of nodes: none gives 32 zero bytes, one gives itself; otherwise levels
// are paired left to right, an odd last node paired with itself, until one remains.
Hash256 merkle_fold(std::vector<Hash256> level);

// Folds of at least this many changed leaves run on worker threads (when two or more are
// allowed).
inline constexpr size_t kParallelRootThreshold = 4 * detail::kChunk;
// 2^12 leaves per chunk, so no pairing of the first 12 levels crosses a chunk.
inline constexpr size_t kRootChunk = detail::kChunk;

// Online processors minus one, at least 1 (1 when the count cannot be read): the figure a
// program may pass as the worker count of root_with.
unsigned default_root_workers();

class UtxoSet {
 public:
  struct Slot {
    UtxoEntry entry;
    Hash256 leaf;  // leaf hash of (key, entry) under leaf_v3(); kept beside the entry so
                   // the cache always has exactly the keys of the set
    bool operator==(const Slot&) const = default;
  };
  // Byte order of the keys, compared a word at a time: the set's lookups are most of
  // what applying a stored block costs.
  struct KeyLess {
    bool operator()(const types::Bytes32& a, const types::Bytes32& b) const {
      for (size_t i = 0; i < a.size(); i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
      }
      return false;
    }
  };
  using Map = std::map<types::Bytes32, Slot, KeyLess>;

  // False (and nothing changes) when the commitment is already present.
  bool insert(const types::Bytes32& commitment, const UtxoEntry& entry);
  // The removed entry, or none when absent (nothing changes then).
  std::optional<UtxoEntry> remove(const types::Bytes32& commitment);
  // The same with the commitment already decoded: `decoded` is the decoding of those
  // bytes (none when they are not a point).
  bool insert(const types::Bytes32& commitment, const UtxoEntry& entry, const std::optional<crypto::Point>& decoded);
  std::optional<UtxoEntry> remove(const types::Bytes32& commitment, const std::optional<crypto::Point>& decoded);
  // The same without keeping the commitment sum, for a run of blocks this node verified
  // before (a trusted start decodes no commitment it does not keep): the changes are kept
  // aside until recount_sum(), which must follow before anything but get, contains, size,
  // set_leaf_v2 and more of these two is asked of the set (anything else sooner is a
  // broken invariant).
  bool insert_unsummed(const types::Bytes32& commitment, const UtxoEntry& entry);
  std::optional<UtxoEntry> remove_unsummed(const types::Bytes32& commitment);
  // Settles the changes kept aside into the ordered entries and the leaves, and counts
  // the commitment sum afresh over every entry; the leaves are hashed and the
  // commitments decoded on up to `workers` threads. The result does not depend on the
  // count.
  void recount_sum(unsigned workers);
  // What the changes kept aside did to the commitment sum, counted by whoever made them:
  // the sum of the commitments they created less those they removed, and the same count
  // for commitments that are not points.
  struct SumChange {
    crypto::Point sum;
    int64_t malformed = 0;
  };
  // recount_sum with that change added to the sum the set held before the changes, so
  // that nothing is decoded here; the caller vouches for it (it counted exactly the
  // changes made).
  void settle(unsigned workers, const SumChange& change);

  const UtxoEntry* get(const types::Bytes32& commitment) const;
  bool contains(const types::Bytes32& commitment) const { return get(commitment) != nullptr; }
  size_t size() const { return entries_.size() - removed_.size() + added_.size(); }
  bool empty() const { return size() == 0; }
  const Map& entries() const {
    settled();
    return entries_;
  }

  // Sum of every commitment; none while any entry's commitment does not decode.
  // Constant time in the set's size: answered from the running sum.
  std::optional<crypto::Point> commitment_sum() const;
  // The sum after spending `spent` (need not be present) and creating outputs with the
  // commitments `created`, without changing the set; none when anything involved does
  // not decode.
  std::optional<crypto::Point> sum_after(const std::set<types::Bytes32>& spent, std::span<const types::Bytes32> created) const;
  // The same for commitments already decoded.
  std::optional<crypto::Point> sum_after_points(std::span<const crypto::Point> spent,
                                                std::span<const crypto::Point> created) const;

  bool leaf_v3() const { return leaf_v3_; }
  // Selects the leaf version; rebuilds every cached leaf when it changes.
  void set_leaf_v2(bool v3);

  // Merkle root of the leaves under version v3, in ascending commitment order. When v3
  // matches the leaf version: the kept root when nothing changed since the last call,
  // else a refold of the nodes the changes reach (which becomes the kept root). Otherwise
  // the leaves are hashed afresh and folded whole (the set and what it keeps are not
  // changed). On the calling thread only.
  Hash256 root_with(bool v3) const;
  // The same on up to `workers` threads (0 or 1 = the calling thread only), used when
  // kParallelRootThreshold leaves or more are to be refolded; the result does not
  // depend on it. Workers that cannot be started leave their share to those that
  // could, or to the calling thread.
  Hash256 root_with(bool v3, unsigned workers) const;

  // The kept fold under the current leaf version, handed from a set to another that
  // holds the same entries: a block built on a copy of the ledger, then applied to the
  // ledger itself, needs its root folded once. release_fold leaves this set to refold
  // from the first leaf when next asked.
  struct Fold {
    detail::LeafRuns::Fold levels;
    bool v3 = false;
  };
  Fold release_fold();
  // Keeps `fold` as this set's fold when it was made under the current leaf version over
  // as many leaves, and was complete; the caller vouches that the entries are the same
  // (the same state before and the same block body applied to it). False, and nothing
  // changes, otherwise.
  bool adopt_fold(Fold fold);

  bool operator==(const UtxoSet& o) const;

 private:
  Map::iterator place(const types::Bytes32& commitment, const UtxoEntry& entry);  // end() when present
  std::optional<UtxoEntry> take(const types::Bytes32& commitment);
  // A broken invariant while changes are kept aside.
  void settled() const;
  // With `recount` the commitment sum counted afresh, and with `rehash` every entry's
  // leaf under the current version and the leaf runs rebuilt from them, on up to
  // `workers` threads.
  void rebuild(bool rehash, bool recount, unsigned workers);
  // The changes kept aside moved into the ordered entries.
  void merge_aside();

  // Commitments are points, so their first bytes are as good as any hash of them.
  struct KeyHash {
    size_t operator()(const types::Bytes32& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  Map entries_;
  // The changes kept aside: entries present that entries_ lacks (or holds as removed),
  // and keys of entries_ that are gone. Empty unless recount_due_.
  std::unordered_map<types::Bytes32, UtxoEntry, KeyHash> added_;
  std::unordered_set<types::Bytes32, KeyHash> removed_;
  crypto::Point commitment_total_;  // sum of the entries whose commitment decodes
  uint64_t malformed_count_ = 0;    // entries whose commitment does not decode
  bool recount_due_ = false;        // changes kept aside (insert_unsummed, remove_unsummed)
  bool leaf_v3_ = false;
  detail::LeafRuns leaves_;         // the slots' leaves in key order, and the kept fold
};

}  // namespace quintaros::ledger::utxo
