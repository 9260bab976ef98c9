// The payment builder: turns the outputs a wallet chose to spend into one complete,
// signed, bound transaction paying a recipient and returning the change.
//
// The result has the inputs in the caller's order, exactly two outputs (the payment,
// then the change, made even when the change is 0), one plain kernel with its stealth
// pair and a random stealth offset o, so that
//   Σ output commitments − Σ input commitments = excess − fee·B      (amounts)
//   Σ input keys − Σ ephemeral keys − o·B       = stealth excess       (keys)
// Choosing the inputs is the wallet's business; the builder only checks that they
// cover amount + fee and that the result has the shape a node accepts.
//
// Every secret temporary is wiped before return; Spendable wipes its secrets when
// dropped. Pure but for the system random source; safe on any thread.
//
//   std::vector<builder::Spendable> coins = {{commit, blind, one_time_secret, value}};
//   auto tx = builder::build_payment(coins, to, 5000, 100000, memo, keys.address(), "quintaros:devnet:v8");
//   if (!tx) return fail(tx.error().to_string());
#pragma once

#include <cstdint>
#include <expected>
#include <fmt/format.h>
#include <span>
#include <string>
#include <string_view>

#include "crypto/commit.h"
#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "ledger/tx.h"
#include "ledger/tx_error.h"
#include "types/bytes.h"

namespace quintaros::ledger::builder {

// One output to spend, with what its owner knows of it.
struct Spendable {
  crypto::Commitment commitment;  // of the output spent
  crypto::Scalar blind;           // opens `commitment` with `value`
  crypto::Scalar one_time_secret; // x, the secret of the output's one-time key x·B
  uint64_t value = 0;

  Spendable() = default;
  Spendable(const crypto::Commitment& c, const crypto::Scalar& b, const crypto::Scalar& x, uint64_t v)
      : commitment(c), blind(b), one_time_secret(x), value(v) {}
  Spendable(const Spendable&) = default;
  Spendable& operator=(const Spendable&) = default;
  ~Spendable();
};

enum class BuildErrorKind : uint8_t {
  NoInputs,           // "no inputs selected"
  InsufficientFunds,  // "insufficient funds: have {} darks, need {}"
  AmountOverflow,     // "amount overflow"
  OutputFailed,       // "could not build output"
  Tx,                 // the transaction error's own message
};

// Why no transaction was built. One message per kind and no cause.
struct BuildError {
  BuildErrorKind kind;
  uint64_t have = 0;  // InsufficientFunds: the inputs' sum
  uint64_t need = 0;  // InsufficientFunds: amount + fee
  tx::TxError tx_error = tx::TxError::TooManyInputs;  // Tx

  BuildError(BuildErrorKind k) : kind(k) {}  // NOLINT: the plain kinds read best bare

  static BuildError insufficient_funds(uint64_t have, uint64_t need);
  static BuildError tx(tx::TxError e);

  std::string to_string() const;
  bool operator==(const BuildError&) const = default;
};

inline constexpr size_t kMaxInputs = tx::Transaction::kMaxInputs;

// Pays `amount` to `recipient` with `fee`, the rest of the inputs going back to
// `change`. `memo` travels in the payment's encrypted payload (its first 64 bytes);
// `network_tag` is the range-proof context of both outputs.
// Errors, in this order: NoInputs; Tx(TooManyInputs) above kMaxInputs; AmountOverflow
// when amount + fee, or the inputs' sum, passes 64 bits; InsufficientFunds when the
// inputs' sum is below amount + fee; OutputFailed when either output cannot be made
// (an address key that is no point, the random source, the range proof); then Tx with
// the first shape rule the assembled transaction breaks (a commitment given twice
// gives DuplicateInput). Signatures and proofs are made, not checked again.
std::expected<tx::Transaction, BuildError> build_payment(std::span<const Spendable> inputs,
                                                         const crypto::Address& recipient, uint64_t amount,
                                                         uint64_t fee, types::ByteSpan memo, const crypto::Address& change,
                                                         std::string_view network_tag);

}  // namespace quintaros::ledger::builder

template <>
struct fmt::formatter<quintaros::ledger::builder::BuildError> : fmt::formatter<std::string_view> {
  auto format(const quintaros::ledger::builder::BuildError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
