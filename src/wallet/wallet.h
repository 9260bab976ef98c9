// The open wallet of one command: its seed and database files, the database contents and
// the key set, and the operations that change and save them.
//
// Files, S being the seed file name (used unaltered: folders in it, or an absolute name,
// move every file along):
//   <dir>/S                    the seed, 64 lower-case hex digits, mode 0600, never replaced
//   <dir>/S.outputs.json       the database (wallet_file.h), mode 0600
//   <dir>/S.outputs.json.tmp   the next database during a save. A kill can leave it: beside
//                              a database that reads, the opening keeps it aside as
//                              S.outputs.json.unfinished-save (-2, -3, ...) and opens;
//                              without one, it blocks opening
//   <dir>/S.vault              marker of an encrypted wallet; blocks opening and saving
//   <dir>/S.lock               taken with flock by every run that changes the database
//
// Durability: a new seed reaches its name only whole and synchronised (it is written to a
// unique temporary and hard-linked into place, so a concurrent first run finds the same
// seed and a crash leaves none or all of it); every save synchronises the temporary,
// renames it over the database and then synchronises the folder, so a save that returned
// success survives a power loss. Callers rely on that: a pending send is saved before any
// byte of it reaches the node.
//
// Secrets (the seed, both scalars, the secret fields of the records, the seed and
// database texts read or written) are wiped when no longer needed and when the wallet is
// dropped.
//
// Runs on one wallet (a `follow` beside a `send`, two sends at once) are kept apart by
// an exclusive flock on S.lock: every change is a read-modify-write under it (lock()
// re-reads the database when another run has replaced it since), so no run writes back
// an older copy over another's lines and no two sends select the same coins. A run that
// cannot get the lock within kLockWait fails with kLockBusy. One thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/keys.h"
#include "storage/env.h"
#include "crypto/scalar.h"
#include "receipt/receipt.h"
#include "types/bytes.h"
#include "types/error.h"
#include "types/network_id.h"
#include "wallet/counter_status.h"
#include "wallet/wallet_file.h"

namespace quintaros::consensus {
struct Block;
}
namespace quintaros::ledger::tx {
struct Transaction;
}

namespace quintaros::wallet {

template <class T>
using Result = std::expected<T, types::Error>;

// Whether the vault marker <dir>/S.vault exists (a link counts, even a dangling one).
// Errors: the system's error for anything but "not found".
Result<bool> vault_required(const std::filesystem::path& dir, std::string_view seed_file);

// A secret scalar of an owned output from its hex text ("blind_hex", "key_offset_hex").
// Errors: "bad scalar hex" over the decoder's message, "scalar must be 32 bytes",
// "non-canonical scalar in wallet file".
Result<crypto::Scalar> owned_scalar(std::string_view hex);

// The first 12 characters of a text followed by "…".
std::string short_text(std::string_view text);

inline constexpr std::chrono::milliseconds kLockWait{5000};
inline constexpr std::string_view kLockBusy = "another quintaros-wallet run is using this wallet";

namespace detail {
struct LockState;
}

// Holds the wallet's lock while it lives; guards nest, and the lock is let go with the
// outermost one.
class WalletLock {
 public:
  explicit WalletLock(detail::LockState* state) : state_(state) {}
  WalletLock(WalletLock&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
  WalletLock& operator=(WalletLock&&) = delete;
  WalletLock(const WalletLock&) = delete;
  WalletLock& operator=(const WalletLock&) = delete;
  ~WalletLock();

 private:
  detail::LockState* state_;
};

class Wallet {
 public:
  // Opens the wallet in `data_dir`, creating the directory (mode 0700), the seed and the
  // database on first use, under the lock. Refusals, in order: the vault marker, the lock
  // held by another run, a database without its seed, a leftover temporary database with
  // no readable database beside it, a seed file that is not 32 bytes of hex, a
  // damaged database ("wallet database is damaged or unsupported; original file
  // preserved", the reader's message as cause), a swap journal holding records.
  // The seed and the database are read, created and saved through `env`, the program's
  // file system or a test's; it must outlive the wallet.
  static Result<Wallet> open_at(const std::filesystem::path& data_dir, types::NetworkId network,
                                std::string_view seed_file, storage::Env& env);

  Wallet(Wallet&&) noexcept;
  Wallet& operator=(Wallet&&) noexcept;
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;
  ~Wallet();

  // Replaces the database with the current contents (see Durability above), under the
  // lock. Refused while the vault marker exists, and refused ("refusing to save {}: ...")
  // when the text would not read back, so that no value can lock the wallet out. Errors
  // name the step and the file ("writing {}: {}"). On failure the previous database is
  // untouched.
  Result<void> save();

  // Takes the wallet's lock (waiting at most kLockWait; kLockBusy after that) and, when
  // this is the outermost guard and another run has replaced the database since this
  // wallet last read or wrote it, reads it again, so the change that follows starts from
  // what is on disk. Every operation below that saves takes it itself; a caller takes it
  // around a choice and the change that records it (coin selection and the pending save).
  Result<WalletLock> lock();

  // What the opening had to say (an unfinished save set aside), one line each.
  const std::vector<std::string>& notices() const { return notices_; }

  // Discards what scanning rebuilds (owned outputs, received and mined lines,
  // reservations, the scan position, which returns to birth_height) and saves. Sent
  // lines stay, without their heights, so sends in flight keep their inputs held and
  // the record of every payment survives; scanning settles them again. Refused while
  // the swap journal holds records.
  Result<void> reset_scan();

  std::string address_string() const;
  std::string view_key_string() const;
  crypto::Address address() const { return keys_->address(); }

  // Values of the owned outputs that are neither spent nor held by a pending send.
  uint64_t balance() const;
  uint64_t spendable_count() const;
  std::set<Commitment> pending_input_commits() const { return wallet::pending_input_commits(file_.history); }

  // Brings the database up to date with one run of blocks in height order and saves.
  // The count of newly owned outputs (change included). The run's shape (contiguous,
  // linked) is the caller's to check. Errors: the save's.
  Result<uint32_t> scan_blocks_inner(std::span<const consensus::Block> blocks);

  // Chooses inputs (the 512 spendable outputs of largest value, largest first, earlier
  // first among equals; held, spent and reserved outputs never) and builds the payment
  // with its change back to this wallet. Changes nothing. Errors: "amount overflow",
  // "insufficient funds: have {}, need {}" (amounts as coins), the 512-input message,
  // the scalar errors of owned_scalar and the builder's errors.
  Result<ledger::tx::Transaction> create_payment(const crypto::Address& to, uint64_t amount, uint64_t fee,
                                                 types::ByteSpan memo) const;

  // Marks the transaction's inputs spent, records it as a pending send at the front of
  // the history (unless its txid is already there) with the amount paid and the memo,
  // which only the sender knows and a receipt states, and saves.
  Result<void> mark_pending_spend(const ledger::tx::Transaction& tx, uint64_t now_unix, uint64_t amount,
                                  std::string_view memo);
  // Fails and quarantines the pending send `txid`, releases its inputs that no other
  // pending send holds, and saves; the wallet in memory is restored when the save fails.
  Result<void> release_sends(std::string_view txid, const std::set<Commitment>& inputs);

  // Signed receipts (receipt/receipt.h). The query is a prefix of a commitment or txid
  // hex, trimmed of white space and read in lower case; the first match wins.
  // prove_output: an owned output, spent or not, in database order ("no owned output
  // matches that commitment"). prove_history: a history line in history order ("no
  // history entry matches"); a sent line gives a receipt of its own, refused when its
  // line records no amount or the payment was refused or failed; a received or mined line
  // is proved as its output. Read only.
  Result<receipt::PaymentReceipt> prove_output(std::string_view query) const;
  Result<receipt::PaymentReceipt> prove_history(std::string_view query) const;

  // Checkout. add_invoice trims the reference and description, checks the invoice, refuses
  // a reference already used and a 2001st invoice, then appends and saves; nothing changes
  // on a refusal or a failed save. till matches every stored invoice, in stored order,
  // against the received history lines (never sent or mined ones) at time `now`.
  Result<void> add_invoice(counter::Invoice invoice);
  std::vector<std::pair<counter::Invoice, counter::InvoiceStatus>> till(uint64_t now) const;

  const WalletFile& file() const { return file_; }
  WalletFile& file() { return file_; }
  const crypto::WalletKeys& keys() const { return *keys_; }
  types::NetworkId network() const { return network_; }
  const std::filesystem::path& seed_path() const { return seed_path_; }
  const std::filesystem::path& database_path() const { return db_path_; }

 private:
  Wallet(std::filesystem::path seed_path, std::filesystem::path db_path, WalletFile file,
         std::unique_ptr<crypto::WalletKeys> keys, types::NetworkId network, storage::Env& env,
         std::unique_ptr<detail::LockState> lock);

  // Reads the database again when it is not the file this wallet last read or wrote.
  Result<void> reload_if_replaced();
  void remember_database();

  std::filesystem::path seed_path_;
  std::filesystem::path db_path_;
  WalletFile file_;
  std::unique_ptr<crypto::WalletKeys> keys_;
  types::NetworkId network_;
  storage::Env* env_;
  std::unique_ptr<detail::LockState> lock_;
  std::vector<std::string> notices_;
  // The database file as last read or written (device, inode, size, change time).
  std::array<int64_t, 5> seen_{};
  bool persistent_ = true;
};

}  // namespace quintaros::wallet
