#include "ledger/detail/merkle_levels.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <type_traits>

#include "crypto/blake3_lanes.h"
#include "ledger/utxo.h"
#include "types/fatal.h"

namespace quintaros::ledger::utxo::detail {
namespace {

static_assert(sizeof(Hash256) == 32 && std::is_trivially_copyable_v<Hash256>,
              "a level of Hash256 is read as its bytes, 64 to a pair");

const crypto::PairHasher& inner_hasher() {
  static const crypto::PairHasher hasher("quintaros:merkle:v2");
  return hasher;
}

// The ceil(children / 2) parents of `children` consecutive nodes, an odd last one paired
// with itself.
void fold_pairs(const Hash256* child, size_t children, Hash256* parent) {
  const size_t full = children / 2;
  inner_hasher().hash(reinterpret_cast<const uint8_t*>(child), reinterpret_cast<uint8_t*>(parent), full);
  if (children % 2 != 0) parent[full] = inner_hash(child[children - 1], child[children - 1]);
}

struct Shape {
  std::vector<size_t> sizes;  // nodes per level, the leaves first, up to the level of one
  std::vector<size_t> dirty;  // first node per level that may differ from the kept one
  size_t depth() const { return sizes.size() - 1; }
};

Shape shape_of(size_t n, size_t from) {
  Shape s;
  s.sizes.push_back(n);
  s.dirty.push_back(from);
  while (s.sizes.back() > 1) {
    s.sizes.push_back((s.sizes.back() + 1) / 2);
    s.dirty.push_back(s.dirty.back() >> 1);
  }
  return s;
}

// Level k of chunk c, for k from 1 to min(kChunkLog, depth): its nodes that changed.
void fold_chunk(size_t c, const LeafSource& leaves, const Shape& s, std::vector<std::vector<Hash256>>& levels,
                std::vector<Hash256>& buf) {
  const size_t top = std::min(kChunkLog, s.depth());
  for (size_t k = 1; k <= top; ++k) {
    const size_t lo = std::max((c << kChunkLog) >> k, s.dirty[k]);
    const size_t hi = std::min(((c + 1) << kChunkLog) >> k, s.sizes[k]);
    // A level can have nothing to redo while the one above does: an odd last node that
    // is now paired with itself, or no longer.
    if (lo >= hi) continue;
    const size_t a = 2 * lo, b = std::min(2 * hi, s.sizes[k - 1]);
    if (k == 1) {
      leaves.copy(a, b, buf.data());
      fold_pairs(buf.data(), b - a, levels[0].data() + lo);
    } else {
      fold_pairs(levels[k - 2].data() + a, b - a, levels[k - 1].data() + lo);
    }
  }
}

}  // namespace

Hash256 refold(const LeafSource& leaves, size_t n, size_t from, std::vector<std::vector<Hash256>>& levels,
               unsigned workers) {
  const Shape s = shape_of(n, from);
  const size_t depth = s.depth();
  levels.resize(depth);
  for (size_t k = 1; k <= depth; ++k) levels[k - 1].resize(s.sizes[k]);
  if (n == 0) return Hash256();
  if (n == 1) {
    Hash256 only;
    leaves.copy(0, 1, &only);
    return only;
  }

  const size_t first_chunk = from >> kChunkLog;
  const size_t end_chunk = (n + kChunk - 1) >> kChunkLog;
  const size_t chunks = end_chunk > first_chunk ? end_chunk - first_chunk : 0;
  std::atomic<size_t> cursor{first_chunk};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      std::vector<Hash256> buf(kChunk);
      for (;;) {
        const size_t c = cursor.fetch_add(1, std::memory_order_relaxed);
        if (c >= end_chunk) break;
        fold_chunk(c, leaves, s, levels, buf);
      }
    } catch (...) {
      failed.store(true);
    }
  };
  const size_t thread_count = workers >= 2 && chunks >= 4 ? std::min<size_t>(workers, chunks) : 1;
  {
    // The calling thread is one of the workers.
    std::vector<std::thread> threads;
    threads.reserve(thread_count - 1);
    try {
      for (size_t t = 1; t < thread_count; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // The shared cursor hands the remaining chunks to the threads already running.
    }
    work();
    for (auto& th : threads) th.join();
  }
  if (failed.load()) fatal("merkle worker ended abnormally");

  // Above the chunks: a few nodes per chunk, on this thread.
  for (size_t k = kChunkLog + 1; k <= depth; ++k) {
    const size_t lo = s.dirty[k], hi = s.sizes[k];
    if (lo >= hi) continue;
    const size_t a = 2 * lo, b = std::min(2 * hi, s.sizes[k - 1]);
    fold_pairs(levels[k - 2].data() + a, b - a, levels[k - 1].data() + lo);
  }
  return levels[depth - 1][0];
}

// The runs' leaves by position: where each run starts, found once per fold.
class LeafRuns::Source final : public LeafSource {
 public:
  explicit Source(const std::vector<Run>& runs) : runs_(runs) {
    starts_.reserve(runs.size());
    size_t at = 0;
    for (const Run& r : runs) {
      starts_.push_back(at);
      at += r.leaves.size();
    }
  }
  void copy(size_t begin, size_t end, Hash256* out) const override {
    size_t r = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    size_t off = begin - starts_[r];
    while (begin < end) {
      const auto& leaves = runs_[r].leaves;
      const size_t take = std::min(leaves.size() - off, end - begin);
      std::copy_n(leaves.begin() + static_cast<ptrdiff_t>(off), take, out);
      out += take;
      begin += take;
      ++r;
      off = 0;
    }
  }

 private:
  const std::vector<Run>& runs_;
  std::vector<size_t> starts_;
};

size_t LeafRuns::run_for(const Bytes32& key) const {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), key,
                             [](const Run& r, const Bytes32& k) { return r.keys.back() < k; });
  if (it == runs_.end()) --it;
  return static_cast<size_t>(it - runs_.begin());
}

size_t LeafRuns::rank(const Bytes32& key) const {
  if (runs_.empty()) return 0;
  const size_t r = run_for(key);
  size_t below = 0;
  for (size_t i = 0; i < r; ++i) below += runs_[i].keys.size();
  const auto& keys = runs_[r].keys;
  return below + static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
}

void LeafRuns::touched(const Bytes32& key) {
  if (!stale_ || (!from_start_ && key < first_change_)) first_change_ = key;
  stale_ = true;
}

void LeafRuns::insert(const Bytes32& key, const Hash256& leaf) {
  touched(key);
  ++size_;
  if (runs_.empty()) {
    runs_.push_back(Run{{key}, {leaf}});
    return;
  }
  const size_t r = run_for(key);
  Run& run = runs_[r];
  const auto at = std::lower_bound(run.keys.begin(), run.keys.end(), key) - run.keys.begin();
  run.keys.insert(run.keys.begin() + at, key);
  run.leaves.insert(run.leaves.begin() + at, leaf);
  if (run.keys.size() <= kRunMax) return;
  // Split in halves, so the next kRunMax / 2 inserts here move at most half a run.
  const auto half = static_cast<ptrdiff_t>(run.keys.size() / 2);
  Run upper{std::vector<Bytes32>(run.keys.begin() + half, run.keys.end()),
            std::vector<Hash256>(run.leaves.begin() + half, run.leaves.end())};
  run.keys.resize(static_cast<size_t>(half));
  run.leaves.resize(static_cast<size_t>(half));
  runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(upper));
}

void LeafRuns::erase(const Bytes32& key) {
  if (runs_.empty()) return;
  const size_t r = run_for(key);
  Run& run = runs_[r];
  const auto it = std::lower_bound(run.keys.begin(), run.keys.end(), key);
  if (it == run.keys.end() || *it != key) return;
  touched(key);
  --size_;
  const auto at = it - run.keys.begin();
  run.keys.erase(it);
  run.leaves.erase(run.leaves.begin() + at);
  if (run.keys.empty()) {
    runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(r));
    return;
  }
  // A run shrunk to a quarter joins its right neighbour when both fit half a run, so
  // that removals never leave a long list of tiny runs.
  if (r + 1 < runs_.size() && run.keys.size() < kRunMax / 4 && run.keys.size() + runs_[r + 1].keys.size() <= kRunMax / 2) {
    Run& next = runs_[r + 1];
    run.keys.insert(run.keys.end(), next.keys.begin(), next.keys.end());
    run.leaves.insert(run.leaves.end(), next.leaves.begin(), next.leaves.end());
    runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(r) + 1);
  }
}

void LeafRuns::clear() {
  runs_.clear();
  size_ = 0;
  levels_.clear();
  stale_ = true;
  from_start_ = true;
}

void LeafRuns::append(const Bytes32& key, const Hash256& leaf) {
  touched(key);
  ++size_;
  if (runs_.empty() || runs_.back().keys.size() >= kRunMax / 2) runs_.emplace_back();
  runs_.back().keys.push_back(key);
  runs_.back().leaves.push_back(leaf);
}

LeafRuns::Fold LeafRuns::release_fold() {
  Fold fold{std::move(levels_), root_, size_, !stale_};
  levels_.clear();
  stale_ = true;
  from_start_ = true;
  return fold;
}

bool LeafRuns::adopt_fold(Fold fold) {
  if (!fold.complete || fold.size != size_) return false;
  levels_ = std::move(fold.levels);
  root_ = fold.root;
  stale_ = false;
  from_start_ = false;
  return true;
}

Hash256 LeafRuns::root(unsigned workers) const {
  if (!stale_) return root_;
  const size_t from = from_start_ ? 0 : rank(first_change_);
  root_ = refold(Source(runs_), size_, from, levels_, workers);
  stale_ = false;
  from_start_ = false;
  return root_;
}

}  // namespace quintaros::ledger::utxo::detail
