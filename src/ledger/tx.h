// Transactions and the inputs they spend, with their identifiers and the rules a
// transaction must pass on its own, without the UTXO set.
//
// A transaction is what a wallet builds and signs and a node relays; inside a block its
// boundaries disappear and only its inputs, outputs and kernels remain (aggregate.h).
// Plain values; copies are deep. Every function here is pure and safe on any thread.
//
//   auto id = tx.txid().to_string();                        // names it in maps and RPC
//   if (auto r = tx.verify_stateless_rules(network_tag, binding_active); !r) refuse(r.error());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/commit.h"
#include "crypto/kernel.h"
#include "crypto/output.h"
#include "crypto/ristretto.h"
#include "crypto/schnorr_sig.h"
#include "ledger/tx_error.h"
#include "types/bytes.h"
#include "types/hash256.h"
#include "types/record.h"

namespace quintaros::ledger::tx {

using crypto::Commitment;
using crypto::Output;
using crypto::SchnorrSig;
using crypto::TxKernel;
using types::Hash256;

// A reference to the unspent output being spent, with its owner's consent.
struct Input {
  Commitment commit;                   // names the spent output
  SchnorrSig sig;                      // by the spent one-time key over input_message(commit)
  std::optional<types::Bytes32> input_key;    // binding: A = a·B
  std::optional<SchnorrSig> key_sig;   // binding: ties A to the spent one-time key

  // Input { commit: Commitment([..]), sig: SchnorrSig { .. }, input_key: None, key_sig: None }
  std::string debug_string() const;
  bool operator==(const Input&) const = default;
};

// JSON object, array of two to four values, or binary. The binding pair is defaulted so
// that a short array reads with both absent; both are always written (null when absent).
constexpr auto describe(std::type_identity<Input>) {
  using types::defaulted_field;
  using types::field;
  return types::record<Input>("Input", field("commit", &Input::commit), field("sig", &Input::sig),
                              defaulted_field("input_key", &Input::input_key),
                              defaulted_field("key_sig", &Input::key_sig));
}
inline std::string Input::debug_string() const { return types::debug_text(*this); }

// hash_multi("quintaros:input:v2"; commit): what an input's `sig` signs.
crypto::Digest input_message(const Commitment& commit);

struct Transaction {
  uint32_t version = 0;  // builder's format version; covered by no identifier or rule
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<TxKernel> kernels;
  std::optional<types::Bytes32> stealth_offset;  // scalar of the key balance
  std::optional<types::Bytes32> kernel_offset;   // scalar added to the excesses (times H)

  // Limits of one transaction.
  static constexpr size_t kMaxInputs = 512;
  static constexpr size_t kMaxOutputs = 512;
  static constexpr size_t kMaxKernels = 64;

  // The identifier: the legacy one when no binding field is present, else the bound
  // layout, which also covers input keys, stealth excesses and both offsets. Neither
  // covers a signature or `version`; the input order does not matter.
  Hash256 txid() const;
  // Inputs (sorted commitments), outputs' commitment bytes and kernel messages only,
  // so a bound transaction and its stripped twin share it.
  Hash256 legacy_txid() const;

  bool has_binding_fields() const;
  // Every input carries input_key and key_sig, every kernel stealth_excess and
  // stealth_sig; the offsets do not count.
  bool has_full_binding() const;

  // The rules in their fixed order; the first failure is the result. `context` is the
  // range-proof context (the network tag); `binding` tells whether the binding fork is
  // active at the height the transaction is checked for. Input signatures are not
  // checked here: they need the spent outputs' keys.
  std::expected<void, TxError> verify_stateless_rules(types::ByteSpan context, bool binding) const;

  // The input's `sig` under the spent one-time key; false when the key does not decode.
  static bool verify_input_signature(const Input& input, const types::Bytes32& spent_key);
  // The input's binding signature; false when either binding field is absent.
  static bool verify_input_key(const Input& input, const types::Bytes32& spent_key);

  // Transaction { version: 2, inputs: [..], outputs: [..], kernels: [..], stealth_offset: .., kernel_offset: .. }
  std::string debug_string() const;
  bool operator==(const Transaction&) const = default;
};

// JSON only (a transaction has no binary form); four to six array values.
constexpr auto describe(std::type_identity<Transaction>) {
  using types::defaulted_field;
  using types::field;
  return types::record<Transaction>(
      "Transaction", field("version", &Transaction::version), field("inputs", &Transaction::inputs),
      field("outputs", &Transaction::outputs), field("kernels", &Transaction::kernels),
      defaulted_field("stealth_offset", &Transaction::stealth_offset),
      defaulted_field("kernel_offset", &Transaction::kernel_offset));
}
inline std::string Transaction::debug_string() const { return types::debug_text(*this); }

// Σ input keys − Σ output ephemeral keys = stealth_offset·B + Σ verified stealth excesses.
// Errors in this order: BindingFieldsMissing / MalformedInputKey per input,
// MalformedOutputKey per output, MalformedOffset, InvalidStealthExcess per kernel,
// KeyBalance.
std::expected<void, TxError> key_balance(std::span<const Input> inputs, std::span<const Output> outputs,
                                         std::span<const TxKernel> kernels, const std::optional<types::Bytes32>& stealth_offset);

// s·H for the offset's scalar s (identity when absent); MalformedOffset when it is not
// canonical. H, not B: this offset enters the amount balance.
std::expected<crypto::Point, TxError> offset_point_h(const std::optional<types::Bytes32>& offset);

// Any binding field among inputs and kernels (offsets are checked by the caller).
bool any_binding_field(std::span<const Input> inputs, std::span<const TxKernel> kernels);

}  // namespace quintaros::ledger::tx
