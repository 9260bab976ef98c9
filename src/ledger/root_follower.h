// UTXO roots folded on a thread of their own, behind the thread that applies a run of
// blocks: after each block the applier hands over what it changed in the set and the
// root its header commits to, and goes on with the next block; it asks later whether
// every root held, and which failed first. The thread folds its own copy of the leaves,
// so the applier's set is never read while it changes. A replay's root then no longer
// waits between two blocks, and its fold overlaps the application of the next ones.
//
//   RootFollower roots(ledger.utxos, workers, 64);
//   for (...) { apply(block); roots.push(ledger.utxos, undo, header.utxo_root); }
//   if (auto bad = roots.settle()) refuse(block number *bad);
//   ledger.utxos.adopt_fold(roots.take_fold());
//
// Thread rules: one owner makes every call; the destructor stops and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ledger/ledger_state.h"
#include "ledger/utxo.h"

namespace quintaros::ledger::utxo {

class RootFollower {
 public:
  // Starts from the leaves of `set` (copied); at most `behind` pushed blocks wait to be
  // folded (push waits beyond that). Folds run on up to `workers` threads, as
  // UtxoSet::root_with runs them.
  RootFollower(const UtxoSet& set, unsigned workers, size_t behind);
  ~RootFollower();
  RootFollower(const RootFollower&) = delete;
  RootFollower& operator=(const RootFollower&) = delete;

  // The block just applied to `set`, whose record is `undo` (what it spent and created):
  // its root must equal `expected`. The root is that of set.root_with(set.leaf_v3()).
  void push(const UtxoSet& set, const StateUndo& undo, const Bytes32& expected);

  // Waits until every pushed block is folded; the number (from 0, in push order) of the
  // first whose root differed, none when all held.
  std::optional<size_t> settle();

  // Once settle() found every root held: the fold of the last pushed state, for the set
  // to adopt (UtxoSet::adopt_fold). The follower is done with afterwards.
  UtxoSet::Fold take_fold();

 private:
  struct Step {
    std::vector<Bytes32> spent;
    std::vector<std::pair<Bytes32, Hash256>> created;
    std::optional<std::vector<std::pair<Bytes32, Hash256>>> all;  // a new leaf version: every leaf
    bool v3 = false;
    Bytes32 expected{};
  };
  static std::vector<std::pair<Bytes32, Hash256>> leaves_of(const UtxoSet& set);
  void run();

  unsigned workers_;
  size_t behind_;
  detail::LeafRuns leaves_;  // the worker's copy; only it touches it while running
  bool v3_ = false;          // the copy's leaf version, as the owner last sent it

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Step> queue_;           // guarded by mutex_
  size_t pushed_ = 0, folded_ = 0;  // guarded by mutex_
  std::optional<size_t> failed_;    // guarded by mutex_
  bool stop_ = false;               // guarded by mutex_
  std::jthread thread_;
};

}  // namespace quintaros::ledger::utxo
