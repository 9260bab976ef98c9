#include "ledger/detail/merkle_levels.h"

#include <algorithm>
#include <atomic>
#include <cstring>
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

const uint8_t* bytes_of(const Hash256* h) { return reinterpret_cast<const uint8_t*>(h); }
uint8_t* bytes_of(Hash256* h) { return reinterpret_cast<uint8_t*>(h); }

// The ceil(children / 2) parents of `children` consecutive nodes, an odd last one paired
// with itself.
void fold_pairs(const Hash256* child, size_t children, Hash256* parent) {
  const size_t full = children / 2;
  inner_hasher().hash(bytes_of(child), bytes_of(parent), full);
  if (children % 2 != 0) parent[full] = inner_hash(child[children - 1], child[children - 1]);
}

// Pairs hashed to a call of the widest lane path: a whole number of them keeps every
// pair off the one-lane tail.
constexpr size_t kGroup = 8;

// Parents [lo, hi) of the `n` leaves, hashed from the leaves where they lie in whole
// groups; what is left of a view (and a pair split between two views) waits in a small
// stage until it makes a group.
void fold_leaves(const LeafSource& leaves, size_t n, size_t lo, size_t hi, Hash256* parents,
                 std::vector<Hash256>& scratch) {
  const size_t end = std::min(2 * hi, n);
  Hash256* out = parents + lo;
  Hash256 stage[2 * kGroup];
  size_t staged = 0;
  for (size_t at = 2 * lo; at < end;) {
    std::span<const Hash256> v = leaves.view(at, end, scratch);
    at += v.size();
    if (staged > 0) {
      const size_t take = std::min(v.size(), 2 * kGroup - staged);
      std::copy_n(v.begin(), take, stage + staged);
      staged += take;
      v = v.subspan(take);
      if (staged < 2 * kGroup) continue;
      inner_hasher().hash(bytes_of(stage), bytes_of(out), kGroup);
      out += kGroup;
      staged = 0;
    }
    const size_t direct = v.size() / (2 * kGroup) * kGroup;
    inner_hasher().hash(bytes_of(v.data()), bytes_of(out), direct);
    out += direct;
    std::copy(v.begin() + static_cast<ptrdiff_t>(2 * direct), v.end(), stage);
    staged = v.size() - 2 * direct;
  }
  // An odd last leaf, if any, is the stage's last.
  fold_pairs(stage, staged, out);
}

struct Range {
  size_t begin = 0;
  size_t end = 0;
};

// One level of a refold: its nodes, those moved from the last fold, the rest to hash.
struct LevelPlan {
  size_t size = 0;
  std::vector<Kept> kept;
  std::vector<Range> dirty;
};

// The kept nodes of the level above one of `size` nodes (`before` at the last fold): the
// parents of pairs inside one kept range of an even shift (then an old pair), and the
// parent of an odd last node when its range ends both levels (then it was the odd last
// node before as well, unless it was the root then, which has no parent).
std::vector<Kept> kept_above(const std::vector<Kept>& below, size_t size, size_t before) {
  std::vector<Kept> out;
  for (const Kept& k : below) {
    if (k.shift % 2 != 0) continue;
    const bool ends_both =
        k.end == size && before > 1 && static_cast<ptrdiff_t>(k.end) - k.shift == static_cast<ptrdiff_t>(before);
    const size_t lo = (k.begin + 1) / 2;
    const size_t hi = ends_both ? (k.end + 1) / 2 : k.end / 2;
    if (lo < hi) out.push_back(Kept{lo, hi, k.shift / 2});
  }
  return out;
}

std::vector<Range> gaps(const std::vector<Kept>& kept, size_t size) {
  std::vector<Range> out;
  size_t at = 0;
  for (const Kept& k : kept) {
    if (k.begin > at) out.push_back(Range{at, k.begin});
    at = k.end;
  }
  if (size > at) out.push_back(Range{at, size});
  return out;
}

// Level 0 (the leaves) up to the level of one node.
std::vector<LevelPlan> plan(size_t n, size_t before, std::span<const Kept> kept) {
  std::vector<LevelPlan> p(1);
  p[0].size = n;
  p[0].kept.assign(kept.begin(), kept.end());
  while (p.back().size > 1) {
    const LevelPlan& below = p.back();
    LevelPlan up;
    up.size = (below.size + 1) / 2;
    up.kept = kept_above(below.kept, below.size, before);
    before = (before + 1) / 2;
    up.dirty = gaps(up.kept, up.size);
    p.push_back(std::move(up));
  }
  return p;
}

// Moves the kept nodes of `level` to their new places and sizes it to `size`. The moves
// keep their order, so those going left are made from the left and those going right
// from the right: none then overwrites a node another has still to read.
void move_kept(std::vector<Hash256>& level, size_t size, const std::vector<Kept>& kept) {
  const size_t old = level.size();
  for (const Kept& k : kept) {
    const ptrdiff_t from = static_cast<ptrdiff_t>(k.begin) - k.shift;
    if (from < 0 || static_cast<size_t>(from) + (k.end - k.begin) > old) types::fatal("kept Merkle nodes outside the last fold");
  }
  level.resize(std::max(old, size));
  auto move = [&](const Kept& k) {
    std::memmove(level.data() + k.begin, level.data() + (static_cast<ptrdiff_t>(k.begin) - k.shift),
                 (k.end - k.begin) * sizeof(Hash256));
  };
  for (const Kept& k : kept)
    if (k.shift < 0) move(k);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (it->shift > 0) move(*it);
  level.resize(size);
}

// The dirty nodes of `plan[k]` in [lo, hi), hashed from level k - 1.
void fold_dirty(const LeafSource& leaves, const std::vector<LevelPlan>& p, size_t k, size_t lo, size_t hi,
                std::vector<std::vector<Hash256>>& levels, std::vector<Hash256>& scratch) {
  const auto& dirty = p[k].dirty;
  auto it = std::partition_point(dirty.begin(), dirty.end(), [&](const Range& r) { return r.end <= lo; });
  for (; it != dirty.end() && it->begin < hi; ++it) {
    const size_t a = std::max(it->begin, lo), b = std::min(it->end, hi);
    if (k == 1) {
      fold_leaves(leaves, p[0].size, a, b, levels[0].data(), scratch);
    } else {
      fold_pairs(levels[k - 2].data() + 2 * a, std::min(2 * b, p[k - 1].size) - 2 * a, levels[k - 1].data() + a);
    }
  }
}

// Levels 1 to min(kChunkLog, depth) of chunk c.
void fold_chunk(size_t c, const LeafSource& leaves, const std::vector<LevelPlan>& p,
                std::vector<std::vector<Hash256>>& levels, std::vector<Hash256>& scratch) {
  const size_t top = std::min(kChunkLog, p.size() - 1);
  for (size_t k = 1; k <= top; ++k) {
    const size_t lo = (c << kChunkLog) >> k;
    const size_t hi = std::min(((c + 1) << kChunkLog) >> k, p[k].size);
    fold_dirty(leaves, p, k, lo, hi, levels, scratch);
  }
}

// The chunks with a node to hash on some level up to kChunkLog.
std::vector<size_t> dirty_chunks(const std::vector<LevelPlan>& p) {
  std::vector<char> marked((p[0].size + kChunk - 1) >> kChunkLog, 0);
  const size_t top = std::min(kChunkLog, p.size() - 1);
  for (size_t k = 1; k <= top; ++k) {
    for (const Range& r : p[k].dirty) {
      const size_t last = (r.end - 1) >> (kChunkLog - k);
      for (size_t c = r.begin >> (kChunkLog - k); c <= last; ++c) marked[c] = 1;
    }
  }
  std::vector<size_t> out;
  for (size_t c = 0; c < marked.size(); ++c)
    if (marked[c] != 0) out.push_back(c);
  return out;
}

}  // namespace

Hash256 refold(const LeafSource& leaves, size_t n, size_t before, std::span<const Kept> kept,
               std::vector<std::vector<Hash256>>& levels, unsigned workers) {
  const std::vector<LevelPlan> p = plan(n, before, kept);
  const size_t depth = p.size() - 1;
  levels.resize(std::max(levels.size(), depth));
  for (size_t k = 1; k <= depth; ++k) move_kept(levels[k - 1], p[k].size, p[k].kept);
  levels.resize(depth);
  if (n == 0) return Hash256();
  if (n == 1) {
    std::vector<Hash256> scratch;
    return leaves.view(0, 1, scratch).front();
  }

  const std::vector<size_t> chunks = dirty_chunks(p);
  std::atomic<size_t> cursor{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      std::vector<Hash256> scratch;
      for (;;) {
        const size_t i = cursor.fetch_add(1, std::memory_order_relaxed);
        if (i >= chunks.size()) break;
        fold_chunk(chunks[i], leaves, p, levels, scratch);
      }
    } catch (...) {
      failed.store(true);
    }
  };
  // A thread for every four chunks (two from four on): with fewer, starting and joining
  // a thread is a large share of its work, which a root after every block pays.
  const size_t thread_count =
      workers >= 2 && chunks.size() >= 4 ? std::clamp<size_t>(chunks.size() / 4, 2, workers) : 1;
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
  if (failed.load()) types::fatal("merkle worker ended abnormally");

  // Above the chunks: a few nodes per chunk, on this thread.
  std::vector<Hash256> scratch;
  for (size_t k = kChunkLog + 1; k <= depth; ++k) fold_dirty(leaves, p, k, 0, p[k].size, levels, scratch);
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
  std::span<const Hash256> view(size_t begin, size_t end, std::vector<Hash256>&) const override {
    const auto r = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), begin) - starts_.begin()) - 1;
    const size_t off = begin - starts_[r];
    const auto& leaves = runs_[r].leaves;
    return std::span<const Hash256>(leaves).subspan(off, std::min(leaves.size() - off, end - begin));
  }
  const std::vector<size_t>& starts() const { return starts_; }

 private:
  const std::vector<Run>& runs_;
  std::vector<size_t> starts_;
};

size_t LeafRuns::run_for(const types::Bytes32& key) const {
  auto it = std::lower_bound(runs_.begin(), runs_.end(), key,
                             [](const Run& r, const types::Bytes32& k) { return r.keys.back() < k; });
  if (it == runs_.end()) --it;
  return static_cast<size_t>(it - runs_.begin());
}

void LeafRuns::touched(const types::Bytes32& key, bool was_present) {
  stale_ = true;
  if (from_start_) return;
  // Past this many changes nearly every node is rehashed anyway: the log is dropped
  // rather than kept growing.
  if (changes_.size() >= std::max(size_, kRunMax)) {
    from_start_ = true;
    changes_.clear();
    return;
  }
  changes_.emplace_back(key, was_present);
}

std::vector<Kept> LeafRuns::kept_leaves(const std::vector<size_t>& starts) const {
  auto changes = changes_;
  // Stable: the first entry of a key says whether it was present at the last fold.
  std::stable_sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Kept> kept;
  size_t at = 0;        // the first leaf after the last changed key
  ptrdiff_t shift = 0;  // leaves inserted minus leaves removed before `at`
  for (size_t i = 0; i < changes.size();) {
    const types::Bytes32& key = changes[i].first;
    const bool was_present = changes[i].second;
    while (i < changes.size() && changes[i].first == key) ++i;
    size_t pos = 0;
    bool present = false;
    if (!runs_.empty()) {
      const size_t r = run_for(key);
      const auto& keys = runs_[r].keys;
      const auto it = std::lower_bound(keys.begin(), keys.end(), key);
      pos = starts[r] + static_cast<size_t>(it - keys.begin());
      present = it != keys.end() && *it == key;
    }
    if (pos > at) kept.push_back(Kept{at, pos, shift});
    at = pos + (present ? 1 : 0);
    shift += (present ? 1 : 0) - (was_present ? 1 : 0);
  }
  if (size_ > at) kept.push_back(Kept{at, size_, shift});
  if (shift != static_cast<ptrdiff_t>(size_) - static_cast<ptrdiff_t>(folded_size_))
    types::fatal("UTXO leaf changes do not account for the change in size");
  return kept;
}

void LeafRuns::insert(const types::Bytes32& key, const Hash256& leaf) {
  touched(key, false);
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
  Run upper{std::vector<types::Bytes32>(run.keys.begin() + half, run.keys.end()),
            std::vector<Hash256>(run.leaves.begin() + half, run.leaves.end())};
  run.keys.resize(static_cast<size_t>(half));
  run.leaves.resize(static_cast<size_t>(half));
  runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(upper));
}

void LeafRuns::erase(const types::Bytes32& key) {
  if (runs_.empty()) return;
  const size_t r = run_for(key);
  Run& run = runs_[r];
  const auto it = std::lower_bound(run.keys.begin(), run.keys.end(), key);
  if (it == run.keys.end() || *it != key) return;
  touched(key, true);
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
  changes_.clear();
  stale_ = true;
  from_start_ = true;
}

void LeafRuns::append(const types::Bytes32& key, const Hash256& leaf) {
  touched(key, false);
  ++size_;
  if (runs_.empty() || runs_.back().keys.size() >= kRunMax / 2) runs_.emplace_back();
  runs_.back().keys.push_back(key);
  runs_.back().leaves.push_back(leaf);
}

LeafRuns::Fold LeafRuns::release_fold() {
  Fold fold{std::move(levels_), root_, size_, !stale_};
  levels_.clear();
  changes_.clear();
  stale_ = true;
  from_start_ = true;
  return fold;
}

bool LeafRuns::adopt_fold(Fold fold) {
  if (!fold.complete || fold.size != size_) return false;
  levels_ = std::move(fold.levels);
  root_ = fold.root;
  folded_size_ = fold.size;
  changes_.clear();
  stale_ = false;
  from_start_ = false;
  return true;
}

Hash256 LeafRuns::root(unsigned workers) const {
  if (!stale_) return root_;
  const Source source(runs_);
  const std::vector<Kept> kept = from_start_ ? std::vector<Kept>() : kept_leaves(source.starts());
  root_ = refold(source, size_, folded_size_, kept, levels_, workers);
  folded_size_ = size_;
  changes_.clear();
  stale_ = false;
  from_start_ = false;
  return root_;
}

}  // namespace quintaros::ledger::utxo::detail
