// The ledger of one chain at one height: the unspent outputs, the minted and burned
// totals, the running kernel sum and the network's ledger parameters.
//
// The fields are public so that the store can rebuild a saved state and tests can set
// one up; the chain changes a ledger only through apply_block, apply_block_state_only
// and rewind. Each of those checks everything before it changes anything: after an
// error the ledger is as it was, except for the UTXO leaf version, which is set for the
// failed block's height (the next apply or rewind sets it again).
//
// Thread rules: none inside; the owner (one chain, or one trial chain of a reorganisation)
// serialises every call. Plain value: copying copies the whole UTXO set.
//
//   auto undo = ledger.capture_undo(body);             // kept for a later reorganisation
//   if (auto r = ledger.apply_block(body, h, subsidy, network_tag); !r) refuse(r.error().to_string());
//   ...
//   ledger.rewind(*undo);                               // the state before the block, exactly
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ledger/aggregate.h"
#include "ledger/ledger_error.h"
#include "ledger/network_rules.h"
#include "ledger/supply.h"
#include "ledger/tx.h"
#include "ledger/utxo.h"
#include "types/network_id.h"

namespace quintaros::ledger {

using aggregate::BlockBody;
using tx::Input;
using tx::Transaction;
using utxo::KernelAccumulator;
using utxo::UtxoEntry;
using utxo::UtxoSet;

// What rewind needs to take one applied block back.
struct StateUndo {
  std::vector<std::pair<types::Bytes32, UtxoEntry>> spent;  // removed entries, in input order
  std::vector<types::Bytes32> created;                      // the outputs' commitments, in output order
  KernelAccumulator kernel_acc;                      // the values before the block
  uint64_t minted = 0;
  uint64_t burned = 0;
  uint64_t tx_count = 0;
  uint64_t height = 0;

  bool operator==(const StateUndo&) const = default;
};

// Whether the body keeps `limits`: its input, output and kernel counts and every
// output's payload length.
bool within_limits(const BlockBody& body, const BlockLimits& limits);

// The verdict on the checks of a body that need no ledger state: kernel excess,
// sender and (with binding) stealth signatures and the range proofs, each kind batched.
// Made ahead of apply_block, on any thread, by verify_body_crypto; apply_block then
// checks only the input signatures, and when `holds` is false every check one by one.
// Every point a body names, decoded once, in list order; none where the bytes are not a
// point or the field is absent. apply_block and verify_body_crypto decode a body's
// points in one batch and hand them to every later check, so that no check decodes
// them again.
struct BodyPoints {
  std::vector<std::optional<crypto::Point>> output_commits, output_keys, ephemeral_keys;
  std::vector<std::optional<crypto::Point>> excesses, stealth_excesses;
  std::vector<std::optional<crypto::Point>> input_commits, input_keys;

  static BodyPoints of(const BlockBody& body);
  // Whether the lists have the body's lengths (points of another body need not).
  bool fits(const BlockBody& body) const;
};

struct BodyCryptoVerdict {
  std::vector<crypto::Point> stealth_excesses;  // verified, in kernel order (binding only)
  bool holds = false;
  bool binding = false;  // the binding fork is active at the body's height
  // The body's points, decoded where the verdict was made; apply_block uses them
  // instead of decoding them itself.
  std::shared_ptr<const BodyPoints> points;
  // Per input (or empty): the spent key the input's signatures (with binding, its key
  // signature too) were verified under in this verdict, when the maker knew it ahead.
  // apply_block skips those checks when the ledger's entry holds that very key.
  std::vector<std::optional<types::Bytes32>> input_keys;
};

// Pure and thread safe; `binding` as apply_block decides it (height >= binding fork).
// `spent_keys`, per input (or empty), the key the input spends when the caller knows it
// ahead (an output of an earlier block of the same run): its signatures join the batch.
BodyCryptoVerdict verify_body_crypto(const BlockBody& body, bool binding, types::ByteSpan context, unsigned workers = 1,
                                     std::span<const std::optional<types::Bytes32>> spent_keys = {});

// The same for several bodies in one batch of each kind, verdict i for body i; when the
// joint batch fails, each body is checked on its own.
struct BodyCryptoRequest {
  const BlockBody* body = nullptr;
  bool binding = false;
  std::vector<std::optional<types::Bytes32>> spent_keys = {};  // as for verify_body_crypto
};
std::vector<BodyCryptoVerdict> verify_bodies_crypto(std::span<const BodyCryptoRequest> bodies, types::ByteSpan context,
                                                    unsigned workers = 1);

struct LedgerState {
  uint64_t minted = 0;    // darks created by coinbase subsidies
  uint64_t burned = 0;    // fees burned
  uint64_t height = 0;    // of the last applied block; 0 when fresh
  KernelAccumulator kernel_acc;
  uint64_t tx_count = 0;  // kernels applied, coinbase kernels included
  uint64_t coinbase_maturity = 0;
  uint64_t binding_fork_height = 0;  // from here: input binding, key balance, offsets, coinbase opening
  uint64_t v3_fork_height = 0;       // from here: tighter limits, v3 UTXO leaves
  UtxoSet utxos;

  // An empty ledger with the maturity and fork heights of the network's row of
  // kNetworkRules. Cannot fail.
  static LedgerState for_network(types::NetworkId network);

  // Every ledger rule of a block body at height h with subsidy S (what the emission
  // schedule grants at h), range proofs checked under `context` (the network tag). On
  // error nothing changes but the leaf version. The signatures and range proofs are
  // checked in batches on up to `workers` threads (joined before it returns); the
  // verdict and the error are those of checking them one by one.
  // `ahead`, when given, is verify_body_crypto's verdict on this very body (a verdict
  // for another binding state is ignored).
  std::expected<void, LedgerError> apply_block(const BlockBody& body, uint64_t h, uint64_t subsidy, types::ByteSpan context,
                                               unsigned workers = 1, const BodyCryptoVerdict* ahead = nullptr);

  // The bookkeeping of apply_block for bodies whose validity is established otherwise:
  // no proofs, signatures, limits, order, maturity or balance. It still refuses what
  // would corrupt the state or its undo: missing and doubly spent inputs, and outputs
  // that repeat an unspent commitment.
  // With `trusted_kernel_sum` (the kernel sum the header of a block this node verified
  // before commits to, for a trusted start) nothing is decoded: the kernel sum becomes
  // that one and the UTXO set's changes are kept aside for utxos.recount_sum() or
  // utxos.settle(), which must follow the last such block.
  std::expected<void, LedgerError> apply_block_state_only(const BlockBody& body, uint64_t h, uint64_t subsidy,
                                                          const types::Bytes32* trusted_kernel_sum = nullptr);

  // The record that takes `body` back once applied. Does not change the ledger.
  std::expected<StateUndo, LedgerError> capture_undo(const BlockBody& body) const;
  // capture_undo's checks without the record: the error it would give, if any.
  std::expected<void, LedgerError> check_spends(const BlockBody& body) const;

  // Undoes the block applied last, whose record `undo` is. Cannot fail; a record of
  // any other block is a caller error that is not detected.
  void rewind(const StateUndo& undo);

  // The transaction's inputs, outputs and kernel features against the ledger, for
  // inclusion at height h (mempool entries, template candidates). Does not repeat the
  // stateless rules.
  std::expected<void, LedgerError> check_tx_state(const Transaction& tx, uint64_t h) const;

  // The spent one-time keys in input order, for verify_input_signatures outside the lock.
  std::expected<std::vector<types::Bytes32>, LedgerError> input_keys(const Transaction& tx) const;

  // UTXO Merkle root at the ledger's own height, on the calling thread, or on up to
  // `workers` threads (UtxoSet::root_with).
  types::Hash256 utxo_root() const { return utxo_root(1); }
  types::Hash256 utxo_root(unsigned workers) const;

  // The leaf version of height h: v3 from the v3 fork, but never at height 0.
  bool leaf_v3_at(uint64_t h) const { return h != 0 && h >= v3_fork_height; }

  bool operator==(const LedgerState&) const = default;
};

// Input signatures against keys looked up by LedgerState::input_keys; needs no ledger.
// `binding`: the binding fork is active at the inclusion height, or the transaction has
// full binding.
std::expected<void, LedgerError> verify_input_signatures(std::span<const Input> inputs, std::span<const types::Bytes32> keys,
                                                         bool binding);

}  // namespace quintaros::ledger
