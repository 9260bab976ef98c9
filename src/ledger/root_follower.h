// UTXO roots folded on a thread of their own, behind the thread that applies a run of
// blocks: after each block the applier hands over what it changed in the set and the
// root its header commits to, and goes on with the next block; it asks later whether
// every root held, and which failed first. The thread folds its own copy of the leaves,
// so the applier's set is never read while it changes. A replay's root then no longer
// waits between two blocks, and its fold overlaps the application of the next ones.
//
// While the set is small enough that a fold finds few chunks for worker threads, two
// copies on two threads fold alternate blocks: each fold then covers two blocks'
// changes at little more than the cost of one (an insertion's shift reaches every node
// after it either way). From kOneCopyFrom leaves on, the fold itself runs on several
// threads, and the second copy is dropped.
//
//   RootFollower roots(ledger.utxos, workers, 64);
//   for (...) { apply(block); roots.push(ledger.utxos, undo, header.utxo_root); }
//   if (auto bad = roots.settle()) refuse(block number *bad);
//   ledger.utxos.adopt_fold(roots.take_fold());
//
// Thread rules: one owner makes every call; the destructor stops and joins the threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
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
  // From this many leaves in the set one copy folds every block.
  static constexpr size_t kOneCopyFrom = size_t{1} << 17;

  // Starts from the leaves of `set` (copied; twice with two workers or more and a set
  // below kOneCopyFrom); at most `behind` pushed blocks wait to be folded (push waits
  // beyond that). Folds run on up to `workers` threads, as UtxoSet::root_with runs them.
  RootFollower(const UtxoSet& set, unsigned workers, size_t behind);
  ~RootFollower();
  RootFollower(const RootFollower&) = delete;
  RootFollower& operator=(const RootFollower&) = delete;

  // The block just applied to `set`, whose record is `undo` (what it spent and created):
  // its root must equal `expected`. The root is that of set.root_with(set.leaf_v3()).
  void push(const UtxoSet& set, const StateUndo& undo, const types::Bytes32& expected);

  // Waits until every pushed block is folded; the number (from 0, in push order) of the
  // first whose root differed, none when all held.
  std::optional<size_t> settle();

  // Once settle() found every root held: the fold of the last pushed state, for the set
  // to adopt (UtxoSet::adopt_fold). The follower is done with afterwards.
  UtxoSet::Fold take_fold();

 private:
  struct Step {
    std::vector<types::Bytes32> spent;
    std::vector<std::pair<types::Bytes32, Hash256>> created;
    std::optional<std::vector<std::pair<types::Bytes32, Hash256>>> all;  // a new leaf version: every leaf
    types::Bytes32 expected{};
    size_t index = 0;   // in push order
    size_t folder = 0;  // the copy that folds it; the others only apply its changes
  };
  // One copy of the leaves, with the thread that keeps it and what it has still to do.
  struct Copy {
    detail::LeafRuns leaves;              // only its thread touches it while running
    std::deque<std::shared_ptr<const Step>> queue;  // guarded by mutex_
    size_t done = 0;                      // steps taken; guarded by mutex_
    bool dropped = false;                 // guarded by mutex_
    std::jthread thread;
  };
  static std::vector<std::pair<types::Bytes32, Hash256>> leaves_of(const UtxoSet& set);
  void run(Copy& copy, size_t number);
  // Every copy still kept has taken every step pushed; mutex_ held.
  bool all_done() const;

  unsigned workers_;
  size_t behind_;
  bool v3_ = false;  // the copies' leaf version, as the owner last sent it
  size_t kept_ = 1;  // copies still kept (owner's view)

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t pushed_ = 0;             // guarded by mutex_
  std::optional<size_t> failed_;  // guarded by mutex_
  bool stop_ = false;             // guarded by mutex_
  size_t last_folder_ = 0;        // the copy that folds the last pushed step (owner's view)
  std::vector<std::unique_ptr<Copy>> copies_;  // threads last, so they end before the rest
};

}  // namespace quintaros::ledger::utxo
