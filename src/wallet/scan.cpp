// Block scanning: the receive test over a run of blocks and the bookkeeping it drives.
#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "consensus/blocks.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"
#include "ledger/tx.h"
#include "types/fatal.h"
#include "types/json_reader.h"
#include "types/secret.h"
#include "wallet/pending_send.h"
#include "wallet/scan_parallel.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

namespace {

// A pending send judged mined, with the height and time of the block that settled it. It is held
// back until the block loop is over and then written to the history.
struct Mined {
  std::string txid;
  uint64_t height;
  uint64_t timestamp;
};

// The run covers the wallet's whole history, so what the chain no longer holds can be
// undone.
bool covers_history(std::span<const consensus::Block> blocks, const WalletFile& f) {
  // The run must not be empty, as its first and last blocks are read here. With birth height 100
  // and `scanned_to` 150, blocks 100 to 150 without a gap cover the history; 101 to 150 or 100 to
  // 149 do not.
  const uint64_t first = blocks.front().header.height;
  if (first != 0 && first != f.birth_height) return false;
  for (size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i].header.height != blocks[i - 1].header.height + 1) return false;
  const uint64_t last = blocks.back().header.height;
  if (last < f.scanned_to) return false;
  // An output recorded above the run's end would be missing from the run and so be erased as
  // stale.
  for (const OwnedOutput& o : f.outputs)
    if (last < o.height) return false;
  return true;
}

}  // namespace

// No `outputs` and an empty set differ for the scan: a send without the set is taken as mined once
// its coins are spent, while an empty set matches no block and makes it conflicted.
PendingSend PendingSend::of(const HistoryEntry& entry) {
  PendingSend p;
  p.txid = entry.txid;
  p.spent.insert(entry.spent_commits.begin(), entry.spent_commits.end());
  if (entry.raw) {
    if (auto tx = types::from_json<ledger::tx::Transaction>(*entry.raw)) {
      std::set<Commitment> outs;
      for (const auto& o : tx->outputs) outs.insert(o.commit);
      p.outputs = std::move(outs);
    }
  }
  return p;
}

Result<uint32_t> Wallet::scan_blocks_inner(std::span<const consensus::Block> blocks) {
  return scan_blocks_with(*this, blocks, 1);
}

Result<uint32_t> scan_blocks_with(Wallet& wallet, std::span<const consensus::Block> blocks, size_t thread_limit) {
  if (blocks.empty()) return 0u;
  // The bookkeeping reads the findings in run order, so the result is the same whatever
  // the thread count.
  const auto found = receive_all(wallet.keys(), blocks, owned_commitments(wallet.file()), thread_limit);
  return scan_blocks_found(wallet, blocks, found);
}

Result<uint32_t> scan_blocks_found(Wallet& wallet, std::span<const consensus::Block> blocks,
                                   std::span<const Finding> found) {
  if (blocks.empty()) return 0u;
  // The findings may predate what another run has saved since; under the lock the scan
  // starts from the database as it is now.
  auto guard = wallet.lock();
  if (!guard) return std::unexpected(guard.error());
  WalletFile& f = wallet.file();
  // Read again under the lock, so an output saved since the findings were made is skipped below
  // even if it has a finding.
  const std::set<Commitment> known = owned_commitments(f);
  size_t outputs = 0;
  for (const auto& b : blocks) outputs += b.body.outputs.size();
  // Findings are matched to outputs by position alone. With one too few or too many, values and
  // blinds would be stored under the wrong commitments.
  if (outputs != found.size()) types::fatal("a scan was given another number of findings than its run has outputs");

  std::vector<PendingSend> pending;
  std::set<Commitment> own_send_outputs;  // outputs of our own sends: change, not payments
  for (const HistoryEntry& h : f.history) {
    if (!h.is_pending_send()) continue;
    pending.push_back(PendingSend::of(h));
    if (pending.back().outputs) own_send_outputs.insert(pending.back().outputs->begin(), pending.back().outputs->end());
  }

  std::set<Commitment> run_spent;
  std::vector<Mined> mined;
  std::set<std::string> settled;  // mined or conflicted txids
  std::vector<std::string> conflicted;
  std::vector<HistoryEntry> fresh;
  uint32_t new_outputs = 0;
  uint64_t highest = std::max(f.scanned_to, f.birth_height);

  size_t slot = 0;
  for (const consensus::Block& block : blocks) {
    const auto& header = block.header;
    highest = std::max(highest, header.height);
    // Added before the sends are tested, so that a send can settle in the very block that spends
    // its coins.
    for (const auto& in : block.body.inputs) run_spent.insert(in.commit);

    for (const PendingSend& p : pending) {
      // `all_of` is true for an empty set, so a send without recorded commitments would otherwise
      // settle at the first block.
      if (p.spent.empty() || settled.contains(p.txid)) continue;
      // A send is judged at the block where the last of its coins is seen spent. If one coin goes
      // in block 7 and the other in block 9, it is compared with block 9's outputs.
      if (!std::all_of(p.spent.begin(), p.spent.end(), [&](const Commitment& c) { return run_spent.contains(c); }))
        continue;
      const bool here = p.outputs && std::any_of(block.body.outputs.begin(), block.body.outputs.end(),
                                                 [&](const auto& o) { return p.outputs->contains(o.commit); });
      // Spent coins alone do not tell which transaction took them; one of the send's own outputs
      // in this block does. When those outputs are unknown, the spend is taken as the send itself.
      if (!p.outputs || here) {
        mined.push_back({p.txid, header.height, header.timestamp_unix});
      } else {
        conflicted.push_back(p.txid);
      }
      settled.insert(p.txid);
    }

    for (const auto& out : block.body.outputs) {
      // The slot must advance for foreign and known outputs too, before the `continue`, or later
      // findings would slip onto the wrong outputs.
      const Finding& mine = found[slot++];
      if (!mine || known.contains(out.commit)) continue;
      OwnedOutput owned;
      owned.commit = out.commit;
      owned.value = mine->value;
      auto blind = mine->blind.to_bytes();
      auto ko = mine->key_offset.to_bytes();
      owned.blind_hex = types::to_hex(blind);
      owned.key_offset_hex = types::to_hex(ko);
      types::secure_wipe(blind.data(), blind.size());
      types::secure_wipe(ko.data(), ko.size());
      owned.memo = mine->memo;
      owned.height = header.height;
      owned.spent = false;
      owned.is_coinbase = out.features == crypto::OutputFeature::Coinbase;
      ++new_outputs;
      // Change from an own send becomes an owned output but gets no history line, since it is not
      // income. A coinbase output gets one in either case.
      if (owned.is_coinbase || !own_send_outputs.contains(out.commit)) {
        HistoryEntry h;
        h.direction = owned.is_coinbase ? Direction::Mined : Direction::Received;
        h.amount = owned.value;
        h.fee = 0;
        h.memo = owned.memo;
        h.height = header.height;
        // Received and mined lines use the commitment as their txid. The removal of stale lines
        // below and the lookup of a receipt's timestamp rely on this.
        h.txid = out.commit.to_hex();
        h.timestamp = header.timestamp_unix;
        fresh.push_back(std::move(h));
      }
      f.outputs.push_back(std::move(owned));
    }
  }

  // Done after the block loop, so that an output both created and spent within the run is marked
  // as well.
  for (OwnedOutput& o : f.outputs)
    if (run_spent.contains(o.commit)) o.spent = true;

  if (covers_history(blocks, f)) {
    // Which owned outputs the run still holds: one lookup per output of the run in the
    // (small) owned set, rather than a set of the whole run.
    std::set<Commitment> in_run;
    const std::set<Commitment> owned = owned_commitments(f);
    for (const auto& b : blocks)
      for (const auto& o : b.body.outputs)
        if (owned.contains(o.commit)) in_run.insert(o.commit);
    std::set<Commitment> stale;
    std::erase_if(f.outputs, [&](const OwnedOutput& o) {
      if (in_run.contains(o.commit)) return false;
      stale.insert(o.commit);
      return true;
    });
    // Assigned rather than only set: an output whose spend is no longer in the chain becomes
    // spendable again.
    for (OwnedOutput& o : f.outputs) o.spent = run_spent.contains(o.commit);
    // Drops income lines whose output was just erased. Sent lines are handled next, and a txid
    // that is not 32 bytes of hex cannot name a commitment, so its line stays.
    std::erase_if(f.history, [&](const HistoryEntry& h) {
      if (h.direction == Direction::Sent) return false;
      auto bytes = types::from_hex(h.txid);
      if (!bytes || bytes->size() != 32) return false;
      Commitment c;
      std::copy(bytes->begin(), bytes->end(), c.bytes.begin());
      return stale.contains(c);
    });
    for (HistoryEntry& h : f.history) {
      if (h.direction != Direction::Sent || !h.height) continue;
      // A sent line keeps its height only if the run spends all its recorded coins. One with no
      // recorded coins has nothing to show for it and loses its height too.
      const bool backed = !h.spent_commits.empty() &&
                          std::all_of(h.spent_commits.begin(), h.spent_commits.end(),
                                      [&](const Commitment& c) { return run_spent.contains(c); });
      if (!backed) {
        h.height.reset();
        h.quarantined = true;
      }
    }
  }

  for (HistoryEntry& h : f.history)
    if (h.is_pending_send() && std::find(conflicted.begin(), conflicted.end(), h.txid) != conflicted.end())
      h.failed = true;
  for (const Mined& m : mined) {
    for (HistoryEntry& h : f.history) {
      if (h.txid == m.txid && !h.height) {
        h.height = m.height;
        h.timestamp = m.timestamp;
      }
    }
  }
  // The height is left out of the comparison, so a payment found again in another block does not
  // get a second line.
  for (HistoryEntry& h : fresh) {
    const bool dup = std::any_of(f.history.begin(), f.history.end(), [&](const HistoryEntry& e) {
      return e.txid == h.txid && e.direction == h.direction && e.amount == h.amount;
    });
    if (!dup) f.history.push_back(std::move(h));
  }
  // Newest first, with lines that have no height ahead of all others: none, 12, 9. The stable sort
  // keeps the existing order among equal heights.
  std::stable_sort(f.history.begin(), f.history.end(), [](const HistoryEntry& a, const HistoryEntry& b) {
    const uint64_t ka = a.height.value_or(std::numeric_limits<uint64_t>::max());
    const uint64_t kb = b.height.value_or(std::numeric_limits<uint64_t>::max());
    return ka > kb;
  });
  // The mark never moves back: scanning blocks 5 to 10 with `scanned_to` at 20 leaves it at 20.
  // The tip hash then stays as well, because no block of the run has that height.
  f.scanned_to = highest;
  for (const auto& b : blocks)
    if (b.header.height == f.scanned_to) f.scanned_tip = b.hash().to_string();

  // Until this point the changes are in memory only, and a failed save is returned in place of the
  // count.
  if (auto saved = wallet.save(); !saved) return std::unexpected(saved.error());
  return new_outputs;
}

}  // namespace quintaros::wallet
