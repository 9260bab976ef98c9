#include "ledger/root_follower.h"

#include "types/fatal.h"

namespace quintaros::ledger::utxo {

std::vector<std::pair<Bytes32, Hash256>> RootFollower::leaves_of(const UtxoSet& set) {
  std::vector<std::pair<Bytes32, Hash256>> all;
  all.reserve(set.size());
  for (const auto& [key, slot] : set.entries()) all.emplace_back(key, slot.leaf);
  return all;
}

RootFollower::RootFollower(const UtxoSet& set, unsigned workers, size_t behind)
    : workers_(workers), behind_(behind == 0 ? 1 : behind), v3_(set.leaf_v3()) {
  for (const auto& [key, leaf] : leaves_of(set)) leaves_.append(key, leaf);
  thread_ = std::jthread([this] { run(); });
}

RootFollower::~RootFollower() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

void RootFollower::push(const UtxoSet& set, const StateUndo& undo, const Bytes32& expected) {
  Step step;
  step.expected = expected;
  step.v3 = set.leaf_v3();
  if (step.v3 != v3_) {
    // Every leaf was hashed again under the new version: the copy starts over.
    step.all = leaves_of(set);
    v3_ = step.v3;
  } else {
    step.spent.reserve(undo.spent.size());
    for (const auto& [key, entry] : undo.spent) step.spent.push_back(key);
    step.created.reserve(undo.created.size());
    for (const Bytes32& key : undo.created) {
      auto it = set.entries().find(key);
      if (it == set.entries().end()) fatal("root follower: a created output is not in the set");
      step.created.emplace_back(key, it->second.leaf);
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return pushed_ - folded_ < behind_; });
  queue_.push_back(std::move(step));
  ++pushed_;
  changed_.notify_all();
}

std::optional<size_t> RootFollower::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return folded_ == pushed_; });
  return failed_;
}

UtxoSet::Fold RootFollower::take_fold() {
  if (settle()) fatal("root follower: the fold of a failed run taken");
  // The thread is idle with nothing queued, so the copy is the owner's to read.
  return UtxoSet::Fold{leaves_.release_fold(), v3_};
}

void RootFollower::run() {
  for (;;) {
    Step step;
    bool failed;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      step = std::move(queue_.front());
      queue_.pop_front();
      failed = failed_.has_value();
    }
    // Past a failed root the run is refused there: nothing after it needs a fold.
    bool held = true;
    if (!failed) {
      if (step.all) {
        leaves_.clear();
        for (const auto& [key, leaf] : *step.all) leaves_.append(key, leaf);
      }
      // The order of LedgerState's change: the spent first, then the created.
      for (const Bytes32& key : step.spent) leaves_.erase(key);
      for (const auto& [key, leaf] : step.created) leaves_.insert(key, leaf);
      held = leaves_.root(workers_).bytes == step.expected;
    }
    {
      std::lock_guard lock(mutex_);
      if (!held && !failed_) failed_ = folded_;
      ++folded_;
    }
    changed_.notify_all();
  }
}

}  // namespace quintaros::ledger::utxo
