// The pool of pending transactions, keyed by txid text, with the input commitments they
// spend so that conflicts are found without a scan.
//
// Not thread-safe: the node calls every operation under its node-state lock. Time is an
// argument (entry times decide expiry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ledger/aggregate.h"
#include "ledger/tx.h"
#include "types/bytes.h"

namespace quintaros::consensus {

enum class InsertOutcome : uint8_t { Added = 0, AlreadyPresent = 1, Conflict = 2, Full = 3 };

class Mempool {
 public:
  // The weights of the size estimate: bytes counted per transaction and per part.
  static constexpr uint64_t kBaseBytes = 2048;
  static constexpr uint64_t kBytesPerInput = 700;
  static constexpr uint64_t kBytesPerOutput = 3400;
  static constexpr uint64_t kBytesPerKernel = 900;

  // Pool bytes a transaction is counted as: kBaseBytes plus each input, output and
  // kernel at its weight.
  static uint64_t estimated_size(const ledger::tx::Transaction& tx);

  size_t size() const { return txs_.size(); }
  uint64_t estimated_bytes() const { return bytes_; }
  bool contains(const std::string& txid) const { return txs_.contains(txid); }
  // The pooled transaction, or null.
  const ledger::tx::Transaction* get(const std::string& txid) const;
  const std::map<std::string, ledger::tx::Transaction>& txs() const { return txs_; }

  // Added (also when it replaced pooled transactions that lacked full binding and share
  // its legacy txid), AlreadyPresent, Conflict (an input a pooled transaction spends),
  // or Full (10,000 transactions or 256 MiB estimated, after one expiry pass). Only
  // Added changes the pool's content beyond that expiry.
  InsertOutcome insert_checked(ledger::tx::Transaction tx, uint64_t now);

  // Drops the transactions that entered 21,600 s or more before `now`.
  void expire(uint64_t now);

  // Drops every transaction that spends an input the body spends or creates an output
  // commitment the body creates.
  void remove_included(const ledger::aggregate::BlockBody& body);

  // Drops the listed txids; returns how many were pooled.
  size_t drop_ids(const std::vector<std::string>& txids);

  // At most 511 copies, highest total fee first (saturating), then txid ascending;
  // skips a transaction reusing an input of one already chosen.
  std::vector<ledger::tx::Transaction> select_for_block() const;

  // Txids of the pooled transactions that fail `still_ok`.
  std::vector<std::string> unacceptable_ids(const std::function<bool(const ledger::tx::Transaction&)>& still_ok) const;

 private:
  void remove(const std::string& txid);

  std::map<std::string, ledger::tx::Transaction> txs_;
  std::map<std::string, uint64_t> entered_;
  std::map<types::Bytes32, std::string> spends_;  // input commitment -> txid
  uint64_t bytes_ = 0;
};

}  // namespace quintaros::consensus
