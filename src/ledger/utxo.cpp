/*
 * Keeps the unspent outputs with a leaf hash for each, a running sum of their commitments and a
 * count of those that do not decode. insert and remove bring all of these up to date at once.
 * insert_unsummed and remove_unsummed only note the change in added_ and removed_ and raise
 * recount_due_. Until recount_sum or settle has merged those changes and rebuilt the leaves,
 * asking for the sum or the root, or using insert or remove, ends in types::fatal. get looks
 * through the changes kept aside, so lookups work in between.
 */
#include "ledger/utxo.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include "crypto/hash.h"
#include "crypto/pow.h"
#include "types/fatal.h"

namespace quintaros::ledger::utxo {

using crypto::Point;

namespace {

std::optional<Point> decode(const types::Bytes32& b) { return Point::decode(std::span<const uint8_t, 32>(b)); }

// One level of the fold: pairs (0,1), (2,3), ...; an odd last node pairs with itself. A
// level of one node is hashed with itself too (the chunk fold needs that; merkle_fold
// stops before it).
void fold_level(std::vector<Hash256>& level) {
  const size_t n = level.size();
  size_t out = 0;
  for (size_t i = 0; i < n; i += 2) {
    const Hash256& left = level[i];
    const Hash256& right = i + 1 < n ? level[i + 1] : level[i];
    // Writing in place works because `out` is half of `i` and never passes a node still to be
    // read. Five nodes become three, from (0,1), (2,3) and (4,4), then two, then one.
    level[out++] = inner_hash(left, right);
  }
  level.resize(out);
}

}  // namespace

// The v3 leaf adds one byte for the coinbase flag and has a tag of its own, so the two versions
// give different leaves for the same entry.
Hash256 leaf_hash(const types::Bytes32& commitment, const UtxoEntry& entry, bool v3) {
  const auto height = types::le64(entry.height);
  if (!v3) return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v2", {commitment, entry.output_pk, height}));
  const uint8_t coinbase = entry.is_coinbase ? 1 : 0;
  return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v3",
                                    {commitment, entry.output_pk, height, std::span<const uint8_t>(&coinbase, 1)}));
}

// The tag differs from both leaf tags, which keeps an inner node from passing for a leaf. Left and
// right are not interchangeable.
Hash256 inner_hash(const Hash256& left, const Hash256& right) {
  return Hash256(crypto::hash_multi("quintaros:merkle:v2", {left.bytes, right.bytes}));
}

Hash256 merkle_fold(std::vector<Hash256> level) {
  // front() needs at least one node, so an empty level gets the default hash. A lone leaf is its
  // own root and is returned without being hashed again.
  if (level.empty()) return Hash256();
  while (level.size() > 1) fold_level(level);
  return level.front();
}

// The proof-of-work search's figure, so that both size their workers alike.
unsigned default_root_workers() { return static_cast<unsigned>(crypto::pow::default_threads()); }

bool UtxoSet::insert(const types::Bytes32& commitment, const UtxoEntry& entry) {
  settled();
  // Looking first spares a duplicate the cost of decoding its point.
  if (entries_.contains(commitment)) return false;
  return insert(commitment, entry, decode(commitment));
}

// While changes are kept aside, entries_, the leaves and the sum all lag behind them, so code that
// relies on these calls this first.
void UtxoSet::settled() const {
  if (recount_due_) types::fatal("the UTXO set is read or changed with its sum before its recount");
}

// Adds the entry and its leaf but leaves the sum to the caller. end() means the commitment was
// already present and nothing changed.
UtxoSet::Map::iterator UtxoSet::place(const types::Bytes32& commitment, const UtxoEntry& entry) {
  settled();
  auto [it, added] = entries_.try_emplace(commitment);
  if (!added) return entries_.end();
  it->second = Slot{entry, leaf_hash(commitment, entry, leaf_v3_)};
  leaves_.insert(commitment, it->second.leaf);
  return it;
}

std::optional<UtxoEntry> UtxoSet::take(const types::Bytes32& commitment) {
  settled();
  auto it = entries_.find(commitment);
  if (it == entries_.end()) return std::nullopt;
  // Copied out before the erase, which destroys the slot.
  UtxoEntry entry = it->second.entry;
  entries_.erase(it);
  leaves_.erase(commitment);
  return entry;
}

// `decoded` must be the outcome of decoding this very commitment, and remove must later be given
// the same, or the total and the malformed count drift away from entries_.
bool UtxoSet::insert(const types::Bytes32& commitment, const UtxoEntry& entry, const std::optional<Point>& decoded) {
  if (place(commitment, entry) == entries_.end()) return false;
  if (decoded) {
    commitment_total_ += *decoded;
  } else {
    ++malformed_count_;
  }
  return true;
}

std::optional<UtxoEntry> UtxoSet::remove(const types::Bytes32& commitment) {
  settled();
  if (!entries_.contains(commitment)) return std::nullopt;
  return remove(commitment, decode(commitment));
}

std::optional<UtxoEntry> UtxoSet::remove(const types::Bytes32& commitment, const std::optional<Point>& decoded) {
  auto entry = take(commitment);
  if (!entry) return std::nullopt;
  if (decoded) {
    commitment_total_ -= *decoded;
  } else if (malformed_count_ > 0) {
    --malformed_count_;
  }
  return entry;
}

bool UtxoSet::insert_unsummed(const types::Bytes32& commitment, const UtxoEntry& entry) {
  if (contains(commitment)) return false;
  // A key of entries_ that was removed stays listed as removed: the added entry replaces it.
  added_.emplace(commitment, entry);
  recount_due_ = true;
  return true;
}

// The key may stay in removed_ after its added entry is dropped. If a key of entries_ is removed,
// added and removed again, added_ ends without it while removed_ still hides the old entry.
std::optional<UtxoEntry> UtxoSet::remove_unsummed(const types::Bytes32& commitment) {
  if (auto it = added_.find(commitment); it != added_.end()) {
    const UtxoEntry entry = it->second;
    added_.erase(it);
    return entry;
  }
  if (removed_.contains(commitment)) return std::nullopt;
  auto it = entries_.find(commitment);
  if (it == entries_.end()) return std::nullopt;
  removed_.insert(commitment);
  recount_due_ = true;
  return it->second.entry;
}

void UtxoSet::merge_aside() {
  // Removals go first. A key in both lists must lose its old entry before the new one is placed,
  // because emplace_hint leaves an existing key alone and a later erase would drop the new entry.
  for (const auto& key : removed_) entries_.erase(key);
  std::vector<std::pair<types::Bytes32, UtxoEntry>> added(added_.begin(), added_.end());
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return KeyLess{}(a.first, b.first); });
  // In ascending order each key goes just before the hint, so the map is built in
  // linear time when it starts empty.
  auto hint = entries_.begin();
  // The leaf is a placeholder here; both callers go on to rebuild with rehash set, which fills it
  // in.
  for (const auto& [key, entry] : added) hint = std::next(entries_.emplace_hint(hint, key, Slot{entry, Hash256()}));
  added_ = {};
  removed_ = {};
}

void UtxoSet::recount_sum(unsigned workers) {
  // With nothing kept aside only the sum is recomputed and the leaves stay as they are.
  const bool rehash = recount_due_;
  if (rehash) merge_aside();
  rebuild(rehash, true, workers);
  recount_due_ = false;
}

// Applies a sum change the caller has worked out, so no commitment is decoded again. `change` must
// cover exactly the additions and removals kept aside.
void UtxoSet::settle(unsigned workers, const SumChange& change) {
  if (!recount_due_) {
    // Nothing was kept aside: the sum is the one held (a change counted over nothing).
    if (!(change.sum == Point()) || change.malformed != 0) types::fatal("a sum change settled over no change");
    return;
  }
  merge_aside();
  rebuild(true, false, workers);
  commitment_total_ += change.sum;
  // Signed arithmetic lets the change be negative: 3 malformed commitments held and a change of −1
  // leave 2.
  malformed_count_ = static_cast<uint64_t>(static_cast<int64_t>(malformed_count_) + change.malformed);
  recount_due_ = false;
}

void UtxoSet::rebuild(bool rehash, bool recount, unsigned workers) {
  std::vector<types::Bytes32> keys;
  std::vector<Slot*> slots;
  keys.reserve(entries_.size());
  if (rehash) slots.reserve(entries_.size());
  for (auto& [commitment, slot] : entries_) {
    keys.push_back(commitment);
    if (rehash) slots.push_back(&slot);
  }
  // A part per worker, none smaller than a batch worth starting a thread for.
  constexpr size_t kMinPart = 1024;
  // For 5001 keys and 8 workers, 5001 / 1024 gives 4 parts, and `per` rounds up to 1251, so three
  // parts take 1251 keys and the last takes 1248. An empty set gives one part with nothing to do.
  const size_t parts = std::clamp<size_t>(keys.size() / kMinPart, 1, std::max(1u, workers));
  const size_t per = (keys.size() + parts - 1) / parts;
  std::vector<Point> sums(parts);
  std::vector<uint64_t> malformed(parts, 0);
  // Each part writes only to its own slots and to its own element of `sums` and `malformed`, so
  // the threads need no lock.
  auto count = [&](size_t p) {
    const size_t begin = std::min(keys.size(), p * per), end = std::min(keys.size(), begin + per);
    if (begin == end) return;
    if (recount) {
      std::vector<std::optional<Point>> points(end - begin);
      Point::decode_batch(std::span(keys).subspan(begin, end - begin), points);
      for (const auto& point : points) {
        if (point) sums[p] += *point;
        else ++malformed[p];
      }
    }
    if (!rehash) return;
    for (size_t i = begin; i < end; ++i) slots[i]->leaf = leaf_hash(keys[i], slots[i]->entry, leaf_v3_);
  };
  {
    // Leaving this block joins the threads, so sums and leaves are complete before they are read
    // below. Part 0 runs on the calling thread.
    std::vector<std::jthread> threads;
    for (size_t p = 1; p < parts; ++p) threads.emplace_back(count, p);
    count(0);
  }
  if (recount) {
    commitment_total_ = Point();
    malformed_count_ = 0;
    for (size_t p = 0; p < parts; ++p) {
      commitment_total_ += sums[p];
      malformed_count_ += malformed[p];
    }
  }
  if (!rehash) return;
  leaves_.clear();
  // One thread appends the leaves in map order, the same order root_with follows when it hashes
  // the other version.
  for (size_t i = 0; i < keys.size(); ++i) leaves_.append(keys[i], slots[i]->leaf);
}

// The pointer leads into added_ or entries_, so use it before the set changes again. added_ is
// asked first because a key removed and then added again is in both lists.
const UtxoEntry* UtxoSet::get(const types::Bytes32& commitment) const {
  if (recount_due_) {
    if (auto it = added_.find(commitment); it != added_.end()) return &it->second;
    if (removed_.contains(commitment)) return nullptr;
  }
  auto it = entries_.find(commitment);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::optional<Point> UtxoSet::commitment_sum() const {
  settled();
  // One commitment that does not decode leaves the true sum unknown, so there is no result rather
  // than a partial one.
  if (malformed_count_ != 0) return std::nullopt;
  return commitment_total_;
}

// Works on a copy of the sum and leaves the set alone. It does not look up whether `spent` is in
// the set or `created` is new to it.
std::optional<Point> UtxoSet::sum_after(const std::set<types::Bytes32>& spent, std::span<const types::Bytes32> created) const {
  auto sum = commitment_sum();
  if (!sum) return std::nullopt;
  for (const types::Bytes32& c : spent) {
    auto p = decode(c);
    if (!p) return std::nullopt;
    *sum -= *p;
  }
  for (const types::Bytes32& c : created) {
    auto p = decode(c);
    if (!p) return std::nullopt;
    *sum += *p;
  }
  return sum;
}

std::optional<Point> UtxoSet::sum_after_points(std::span<const Point> spent, std::span<const Point> created) const {
  auto sum = commitment_sum();
  if (!sum) return std::nullopt;
  for (const Point& p : spent) *sum -= p;
  for (const Point& p : created) *sum += p;
  return sum;
}

// `v3` selects the leaf version kept from now on. Entries and sum do not depend on it, so only the
// leaves are rehashed.
void UtxoSet::set_leaf_v2(bool v3) {
  if (v3 == leaf_v3_) return;
  leaf_v3_ = v3;
  if (recount_due_) return;  // recount_sum hashes every leaf afresh
  leaves_.clear();
  for (auto& [commitment, slot] : entries_) {
    slot.leaf = leaf_hash(commitment, slot.entry, v3);
    leaves_.append(commitment, slot.leaf);
  }
}

Hash256 UtxoSet::root_with(bool v3) const { return root_with(v3, 1); }

Hash256 UtxoSet::root_with(bool v3, unsigned workers) const {
  settled();
  if (v3 == leaf_v3_) return leaves_.root(workers);
  // The other version: its leaves hashed per chunk as the fold asks for them, and a fold
  // of its own, so nothing kept changes.
  class Afresh final : public detail::LeafSource {
   public:
    // Notes an iterator at the start of each chunk, so that view need not walk the map from its
    // beginning. The iterators stay valid because the map is not changed during the fold.
    Afresh(const Map& entries, bool v3) : v3_(v3) {
      size_t i = 0;
      for (auto it = entries.begin(); it != entries.end(); ++it, ++i) {
        if (i % kRootChunk == 0) starts_.push_back(it);
      }
    }
    std::span<const Hash256> view(size_t begin, size_t end, std::vector<Hash256>& scratch) const override {
      // Up to the end of the chunk `begin` lies in, so the walk from its start stays short.
      const size_t count = std::min(end - begin, kRootChunk - begin % kRootChunk);
      // The result may be shorter than asked for: if a chunk held 8 leaves, a request for 6 up to
      // 12 would return leaves 6 and 7. It points into `scratch` and lasts only until that is next
      // changed.
      scratch.resize(count);
      auto it = starts_[begin / kRootChunk];
      std::advance(it, static_cast<ptrdiff_t>(begin % kRootChunk));
      for (size_t i = 0; i < count; ++i, ++it) scratch[i] = leaf_hash(it->first, it->second.entry, v3_);
      return scratch;
    }

   private:
    bool v3_;
    std::vector<Map::const_iterator> starts_;
  };
  std::vector<std::vector<Hash256>> levels;
  return detail::refold(Afresh(entries_, v3), entries_.size(), 0, {}, levels, workers);
}

UtxoSet::Fold UtxoSet::release_fold() {
  settled();
  // The levels travel with their leaf version, so that adopt_fold can refuse a fold made over the
  // other kind of leaf.
  return Fold{leaves_.release_fold(), leaf_v3_}; }

bool UtxoSet::adopt_fold(Fold fold) {
  settled();
  if (fold.v3 != leaf_v3_) return false;
  return leaves_.adopt_fold(std::move(fold.levels));
}

bool UtxoSet::operator==(const UtxoSet& o) const {
  // Changes kept aside are not part of the comparison, so both sets must be settled.
  settled();
  o.settled();
  return entries_ == o.entries_ && commitment_total_ == o.commitment_total_ && malformed_count_ == o.malformed_count_ &&
         leaf_v3_ == o.leaf_v3_;
}

}  // namespace quintaros::ledger::utxo
