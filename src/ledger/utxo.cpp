#include "ledger/utxo.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "crypto/hash.h"
#include "crypto/pow.h"
#include "types/fatal.h"

namespace quintaros::ledger::utxo {

using crypto::Point;

namespace {

std::optional<Point> decode(const Bytes32& b) { return Point::decode(std::span<const uint8_t, 32>(b)); }

// One level of the fold: pairs (0,1), (2,3), ...; an odd last node pairs with itself. A
// level of one node is hashed with itself too (the chunk fold needs that; merkle_fold
// stops before it).
void fold_level(std::vector<Hash256>& level) {
  const size_t n = level.size();
  size_t out = 0;
  for (size_t i = 0; i < n; i += 2) {
    const Hash256& left = level[i];
    const Hash256& right = i + 1 < n ? level[i + 1] : level[i];
    level[out++] = inner_hash(left, right);
  }
  level.resize(out);
}

}  // namespace

Hash256 leaf_hash(const Bytes32& commitment, const UtxoEntry& entry, bool v3) {
  const auto height = le64(entry.height);
  if (!v3) return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v2", {commitment, entry.output_pk, height}));
  const uint8_t coinbase = entry.is_coinbase ? 1 : 0;
  return Hash256(crypto::hash_multi("quintaros:merkle:leaf:v3",
                                    {commitment, entry.output_pk, height, std::span<const uint8_t>(&coinbase, 1)}));
}

Hash256 inner_hash(const Hash256& left, const Hash256& right) {
  return Hash256(crypto::hash_multi("quintaros:merkle:v2", {left.bytes, right.bytes}));
}

Hash256 merkle_fold(std::vector<Hash256> level) {
  if (level.empty()) return Hash256();
  while (level.size() > 1) fold_level(level);
  return level.front();
}

// The proof-of-work search's figure, so that both size their workers alike.
unsigned default_root_workers() { return static_cast<unsigned>(crypto::pow::default_threads()); }

bool UtxoSet::insert(const Bytes32& commitment, const UtxoEntry& entry) {
  if (entries_.contains(commitment)) return false;
  return insert(commitment, entry, decode(commitment));
}

bool UtxoSet::insert(const Bytes32& commitment, const UtxoEntry& entry, const std::optional<Point>& decoded) {
  auto [it, added] = entries_.try_emplace(commitment);
  if (!added) return false;
  it->second = Slot{entry, leaf_hash(commitment, entry, leaf_v3_)};
  if (decoded) {
    commitment_total_ += *decoded;
  } else {
    ++malformed_count_;
  }
  return true;
}

std::optional<UtxoEntry> UtxoSet::remove(const Bytes32& commitment) {
  if (!entries_.contains(commitment)) return std::nullopt;
  return remove(commitment, decode(commitment));
}

std::optional<UtxoEntry> UtxoSet::remove(const Bytes32& commitment, const std::optional<Point>& decoded) {
  auto it = entries_.find(commitment);
  if (it == entries_.end()) return std::nullopt;
  UtxoEntry entry = it->second.entry;
  entries_.erase(it);
  if (decoded) {
    commitment_total_ -= *decoded;
  } else if (malformed_count_ > 0) {
    --malformed_count_;
  }
  return entry;
}

const UtxoEntry* UtxoSet::get(const Bytes32& commitment) const {
  auto it = entries_.find(commitment);
  return it == entries_.end() ? nullptr : &it->second.entry;
}

std::optional<Point> UtxoSet::commitment_sum() const {
  if (malformed_count_ != 0) return std::nullopt;
  return commitment_total_;
}

std::optional<Point> UtxoSet::sum_after(const std::set<Bytes32>& spent, std::span<const Bytes32> created) const {
  auto sum = commitment_sum();
  if (!sum) return std::nullopt;
  for (const Bytes32& c : spent) {
    auto p = decode(c);
    if (!p) return std::nullopt;
    *sum -= *p;
  }
  for (const Bytes32& c : created) {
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

void UtxoSet::set_leaf_v2(bool v3) {
  if (v3 == leaf_v3_) return;
  leaf_v3_ = v3;
  for (auto& [commitment, slot] : entries_) slot.leaf = leaf_hash(commitment, slot.entry, v3);
}

Hash256 UtxoSet::root_with(bool v3) const { return root_with(v3, 1); }

Hash256 UtxoSet::root_with(bool v3, unsigned workers) const {
  const bool cached = v3 == leaf_v3_;
  auto leaf_of = [&](const Map::value_type& kv) { return cached ? kv.second.leaf : leaf_hash(kv.first, kv.second.entry, v3); };

  const size_t n = entries_.size();
  if (workers < 2 || n < kParallelRootThreshold) {
    std::vector<Hash256> leaves;
    leaves.reserve(n);
    for (const auto& kv : entries_) leaves.push_back(leaf_of(kv));
    return merkle_fold(std::move(leaves));
  }

  // The map is not random access: one walk finds where each chunk starts.
  const size_t chunks = (n + kRootChunk - 1) / kRootChunk;
  std::vector<Map::const_iterator> starts;
  starts.reserve(chunks + 1);
  size_t i = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it, ++i) {
    if (i % kRootChunk == 0) starts.push_back(it);
  }
  starts.push_back(entries_.end());

  std::atomic<size_t> cursor{0};
  std::atomic<bool> failed{false};
  const size_t thread_count = std::min<size_t>(workers, chunks);
  std::vector<std::vector<std::pair<size_t, Hash256>>> results(thread_count);

  auto work = [&](size_t self) {
    try {
      std::vector<Hash256> level;
      level.reserve(kRootChunk);
      for (;;) {
        const size_t chunk = cursor.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks) break;
        level.clear();
        for (auto it = starts[chunk]; it != starts[chunk + 1]; ++it) level.push_back(leaf_of(*it));
        for (int k = 0; k < 12; ++k) fold_level(level);
        results[self].emplace_back(chunk, level.front());
      }
    } catch (...) {
      failed.store(true);
    }
  };

  {
    std::vector<std::thread> threads;
    threads.reserve(thread_count);
    try {
      for (size_t t = 0; t < thread_count; ++t) threads.emplace_back(work, t);
    } catch (const std::system_error&) {
      // The shared cursor hands the remaining chunks to the threads already running.
    }
    if (threads.empty()) work(0);
    for (auto& th : threads) th.join();
  }
  if (failed.load()) fatal("merkle worker panicked");

  std::vector<Hash256> tops(chunks);
  for (const auto& list : results) {
    for (const auto& [chunk, hash] : list) tops[chunk] = hash;
  }
  return merkle_fold(std::move(tops));
}

bool UtxoSet::operator==(const UtxoSet& o) const {
  return entries_ == o.entries_ && commitment_total_ == o.commitment_total_ && malformed_count_ == o.malformed_count_ &&
         leaf_v3_ == o.leaf_v3_;
}

}  // namespace quintaros::ledger::utxo
