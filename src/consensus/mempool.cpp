/*
 * Holds pending transactions and picks those for the next block. Insertion records a transaction
 * in the pool map, its entry time, its spent inputs and the byte total; every removal path ends in
 * remove(), which undoes all four, so they stay in step. Functions that drop several transactions
 * gather the ids first, because remove() erases from the maps being walked.
 */
#include "consensus/mempool.h"

#include <algorithm>
#include <set>

#include "consensus/params.h"
#include "ledger/fees.h"

namespace quintaros::consensus {

// One input, two outputs and one kernel count as 2048 + 700 + 6800 + 900 = 10,448 bytes.
uint64_t Mempool::estimated_size(const ledger::tx::Transaction& tx) {
  return kBaseBytes + kBytesPerInput * tx.inputs.size() + kBytesPerOutput * tx.outputs.size() +
         kBytesPerKernel * tx.kernels.size();
}

const ledger::tx::Transaction* Mempool::get(const std::string& txid) const {
  auto it = txs_.find(txid);
  return it == txs_.end() ? nullptr : &it->second;
}

// A txid already pooled returns at once and keeps its first entry time, so sending it again does
// not postpone expiry.
InsertOutcome Mempool::insert_checked(ledger::tx::Transaction tx, uint64_t now) {
  const std::string id = tx.txid().to_string();
  if (txs_.contains(id)) return InsertOutcome::AlreadyPresent;

  // Pooled spenders of our inputs: each may only be a less bound form of this one.
  auto replaced = [&]() -> std::optional<std::set<std::string>> {
    std::set<std::string> out;
    for (const auto& in : tx.inputs) {
      auto it = spends_.find(in.commit.bytes);
      if (it == spends_.end()) continue;
      const ledger::tx::Transaction& pooled = txs_.at(it->second);
      // Replacement goes one way: the pooled form lacks full binding, the new one has it, and both
      // share a legacy txid. One input failing this refuses the whole transaction.
      if (pooled.has_full_binding() || !tx.has_full_binding() || pooled.legacy_txid() != tx.legacy_txid()) {
        return std::nullopt;
      }
      out.insert(it->second);
    }
    return out;
  };
  auto victims = replaced();
  if (!victims) return InsertOutcome::Conflict;

  const uint64_t size = estimated_size(tx);
  // Counts the pool as if the victims had left: at 10,000 transactions, one victim makes room for
  // one newcomer. The ids must all be pooled, or at() throws; hence the victims are looked up
  // again after expire().
  auto fits = [&](const std::set<std::string>& gone) {
    uint64_t freed = 0;
    for (const auto& v : gone) freed += estimated_size(txs_.at(v));
    return txs_.size() - gone.size() + 1 <= kMempoolMaxTxs && bytes_ - freed + size <= kMempoolMaxBytes;
  };
  if (!fits(*victims)) {
    expire(now);
    victims = replaced();  // expiry may have taken some of them already
    if (!victims) return InsertOutcome::Conflict;
    if (!fits(*victims)) return InsertOutcome::Full;
  }
  for (const auto& v : *victims) remove(v);
  for (const auto& in : tx.inputs) spends_[in.commit.bytes] = id;
  bytes_ += size;
  entered_[id] = now;
  // Moved last, since the inputs are still read above.
  txs_.emplace(id, std::move(tx));
  return InsertOutcome::Added;
}

void Mempool::remove(const std::string& txid) {
  auto it = txs_.find(txid);
  if (it == txs_.end()) return;
  for (const auto& in : it->second.inputs) {
    auto s = spends_.find(in.commit.bytes);
    // Erases the entry only while it names this transaction, so a spender recorded later for the
    // same input is kept.
    if (s != spends_.end() && s->second == txid) spends_.erase(s);
  }
  bytes_ -= estimated_size(it->second);
  entered_.erase(txid);
  txs_.erase(it);
}

void Mempool::expire(uint64_t now) {
  std::vector<std::string> old;
  for (const auto& [id, t] : entered_) {
    // The first test keeps the unsigned subtraction from wrapping when the clock has gone back;
    // such entries stay.
    if (now >= t && now - t >= kMempoolExpirySeconds) old.push_back(id);
  }
  for (const auto& id : old) remove(id);
}

// Matching on inputs and outputs, not txid, also drops transactions that merely conflict with the
// block.
void Mempool::remove_included(const ledger::aggregate::BlockBody& body) {
  std::set<types::Bytes32> spent, created;
  for (const auto& in : body.inputs) spent.insert(in.commit.bytes);
  for (const auto& o : body.outputs) created.insert(o.commit.bytes);
  std::vector<std::string> gone;
  for (const auto& [id, tx] : txs_) {
    const bool hit = std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](auto& in) { return spent.contains(in.commit.bytes); }) ||
                     std::any_of(tx.outputs.begin(), tx.outputs.end(), [&](auto& o) { return created.contains(o.commit.bytes); });
    if (hit) gone.push_back(id);
  }
  for (const auto& id : gone) remove(id);
}

size_t Mempool::drop_ids(const std::vector<std::string>& txids) {
  size_t n = 0;
  for (const auto& id : txids) {
    // Checked at each turn, so an id listed twice is counted once.
    if (txs_.contains(id)) {
      remove(id);
      ++n;
    }
  }
  return n;
}

// Ranks pointers into the map and copies only the chosen transactions, leaving the pool as it was.
std::vector<ledger::tx::Transaction> Mempool::select_for_block() const {
  struct Ranked {
    uint64_t fee;
    const std::string* id;
    const ledger::tx::Transaction* tx;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(txs_.size());
  for (const auto& [id, tx] : txs_) ranked.push_back({ledger::fee_sum_saturating(tx.kernels), &id, &tx});
  // Lower-case hex orders like the bytes it spells.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.fee != b.fee ? a.fee > b.fee : *a.id < *b.id;
  });
  std::vector<ledger::tx::Transaction> out;
  std::set<types::Bytes32> used;
  for (const Ranked& r : ranked) {
    if (out.size() >= kMaxBlockSelection) break;
    const auto& ins = r.tx->inputs;
    // A skipped transaction takes no slot and reserves no inputs: with fees 9, 7 and 5 where the
    // first two share an input, 9 and 5 are chosen.
    if (std::any_of(ins.begin(), ins.end(), [&](auto& in) { return used.contains(in.commit.bytes); })) continue;
    for (const auto& in : ins) used.insert(in.commit.bytes);
    out.push_back(*r.tx);
  }
  return out;
}

// Only reports; the pool changes once the ids are given to drop_ids().
std::vector<std::string> Mempool::unacceptable_ids(
    const std::function<bool(const ledger::tx::Transaction&)>& still_ok) const {
  std::vector<std::string> out;
  for (const auto& [id, tx] : txs_) {
    if (!still_ok(tx)) out.push_back(id);
  }
  return out;
}

}  // namespace quintaros::consensus
