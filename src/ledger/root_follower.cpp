#include "ledger/root_follower.h"

#include "types/fatal.h"

namespace quintaros::ledger::utxo {

std::vector<std::pair<types::Bytes32, Hash256>> RootFollower::leaves_of(const UtxoSet& set) {
  std::vector<std::pair<types::Bytes32, Hash256>> all;
  all.reserve(set.size());
  for (const auto& [key, slot] : set.entries()) all.emplace_back(key, slot.leaf);
  return all;
}

RootFollower::RootFollower(const UtxoSet& set, unsigned workers, size_t behind)
    : workers_(workers), behind_(behind == 0 ? 1 : behind), v3_(set.leaf_v3()) {
  kept_ = workers >= 2 && set.size() < kOneCopyFrom ? 2 : 1;
  const auto all = leaves_of(set);
  for (size_t c = 0; c < kept_; ++c) {
    auto copy = std::make_unique<Copy>();
    for (const auto& [key, leaf] : all) copy->leaves.append(key, leaf);
    copies_.push_back(std::move(copy));
  }
  for (size_t c = 0; c < kept_; ++c) copies_[c]->thread = std::jthread([this, c] { run(*copies_[c], c); });
}

RootFollower::~RootFollower() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

bool RootFollower::all_done() const {
  for (const auto& c : copies_)
    if (!c->dropped && c->done != pushed_) return false;
  return true;
}

void RootFollower::push(const UtxoSet& set, const StateUndo& undo, const types::Bytes32& expected) {
  auto step = std::make_shared<Step>();
  step->expected = expected;
  if (set.leaf_v3() != v3_) {
    // Every leaf was hashed again under the new version: the copies start over.
    step->all = leaves_of(set);
    v3_ = set.leaf_v3();
  } else {
    step->spent.reserve(undo.spent.size());
    for (const auto& [key, entry] : undo.spent) step->spent.push_back(key);
    step->created.reserve(undo.created.size());
    for (const types::Bytes32& key : undo.created) {
      auto it = set.entries().find(key);
      if (it == set.entries().end()) types::fatal("root follower: a created output is not in the set");
      step->created.emplace_back(key, it->second.leaf);
    }
  }
  // The second copy goes once the set is large; the first one folds from then on.
  const bool drop = kept_ == 2 && set.size() >= kOneCopyFrom;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    for (const auto& c : copies_)
      if (!c->dropped && pushed_ - c->done >= behind_) return false;
    return true;
  });
  step->index = pushed_;
  if (drop) kept_ = 1;
  step->folder = kept_ == 2 ? pushed_ % 2 : 0;
  last_folder_ = step->folder;
  for (size_t c = 0; c < copies_.size(); ++c) {
    if (copies_[c]->dropped) continue;
    if (drop && c == 1) {
      // An empty entry tells the copy to let its leaves go.
      copies_[c]->queue.push_back(nullptr);
      continue;
    }
    copies_[c]->queue.push_back(step);
  }
  ++pushed_;
  changed_.notify_all();
}

std::optional<size_t> RootFollower::settle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return all_done(); });
  return failed_;
}

UtxoSet::Fold RootFollower::take_fold() {
  if (settle()) types::fatal("root follower: the fold of a failed run taken");
  // The threads are idle with nothing queued, so the copy that folded last is the
  // owner's to read.
  return UtxoSet::Fold{copies_[last_folder_]->leaves.release_fold(), v3_};
}

void RootFollower::run(Copy& copy, size_t number) {
  for (;;) {
    std::shared_ptr<const Step> step;
    bool failed;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !copy.queue.empty(); });
      if (stop_) return;
      step = std::move(copy.queue.front());
      copy.queue.pop_front();
      if (!step) {
        copy.dropped = true;
        changed_.notify_all();
        break;
      }
      // A root before this step failed: the other copy may still be folding steps before
      // that one, but nothing after it needs a fold.
      failed = failed_ && *failed_ < step->index;
    }
    bool held = true;
    if (!failed) {
      if (step->all) {
        copy.leaves.clear();
        for (const auto& [key, leaf] : *step->all) copy.leaves.append(key, leaf);
      }
      // The order of LedgerState's change: the spent first, then the created.
      for (const types::Bytes32& key : step->spent) copy.leaves.erase(key);
      for (const auto& [key, leaf] : step->created) copy.leaves.insert(key, leaf);
      if (step->folder == number) held = copy.leaves.root(workers_).bytes == step->expected;
    }
    {
      std::lock_guard lock(mutex_);
      if (!held && (!failed_ || step->index < *failed_)) failed_ = step->index;
      ++copy.done;
    }
    changed_.notify_all();
  }
  copy.leaves = detail::LeafRuns();
}

}  // namespace quintaros::ledger::utxo
