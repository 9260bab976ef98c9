/*
 * Assembles a payment by keeping two running secrets while it builds the parts: one for the
 * blinds, one for the keys. Cheap checks on counts and sums come first, then the two stealth
 * outputs, whose secrets start both sums. The input loop folds in each coin and signs for it, and
 * the finished sums become the secrets of the kernel's two signature pairs. Each sum must be
 * complete before the kernel step that uses it, and the shape check runs last on the assembled
 * transaction.
 */
#include "ledger/builder.h"

#include <set>
#include <vector>

#include "crypto/binding.h"
#include "crypto/detail/wide_hash.h"
#include "crypto/generators.h"
#include "crypto/kernel.h"
#include "crypto/random.h"
#include "crypto/schnorr.h"
#include "crypto/stealth.h"
#include "types/secret.h"

namespace quintaros::ledger::builder {

using crypto::Scalar;
using tx::TxError;

Spendable::~Spendable() {
  blind.wipe();
  one_time_secret.wipe();
}

BuildError BuildError::insufficient_funds(uint64_t have, uint64_t need) {
  BuildError e(BuildErrorKind::InsufficientFunds);
  e.have = have;
  e.need = need;
  return e;
}

BuildError BuildError::tx(TxError t) {
  BuildError e(BuildErrorKind::Tx);
  e.tx_error = t;
  return e;
}

std::string BuildError::to_string() const {
  switch (kind) {
    case BuildErrorKind::NoInputs: return "no inputs selected";
    case BuildErrorKind::InsufficientFunds: return fmt::format("insufficient funds: have {} darks, need {}", have, need);
    case BuildErrorKind::AmountOverflow: return "amount overflow";
    case BuildErrorKind::OutputFailed: return "could not build output";
    case BuildErrorKind::Tx: return tx::to_string(tx_error);
  }
  // Reached only when `kind` holds a value outside the enumeration; the switch returns for each
  // named kind.
  return "no inputs selected";
}

namespace {

// The input key secret: the spend secret and the commitment keep it secret and unique
// to the input even when the random source fails and leaves `rnd` all zero.
Scalar input_secret(const Scalar& x, const crypto::Commitment& c) {
  types::SecretArray<32> rnd;
  (void)crypto::system_random(rnd.span());
  auto x_bytes = x.to_bytes();
  crypto::detail::WipeOnExit wipe_x(x_bytes);
  // x and the commitment are hashed along with the random bytes, so the result still differs
  // between inputs when those bytes are all zero.
  return crypto::detail::wide_hash_scalar("quintaros:input:secret:v1", {x_bytes, c.bytes, rnd.span()});
}

// The stealth offset is published; a failing random source leaves it zero, which
// reveals nothing either.
Scalar stealth_offset() {
  types::SecretArray<64> wide;
  (void)crypto::system_random(wide.span());
  return Scalar::from_wide(wide.span());
}

// The shape rules of a relayable transaction, in the order the builder reports them.
std::expected<void, TxError> check_shape(const tx::Transaction& t) {
  // The counts are checked before the loops, which bounds the sets and point decodes that follow.
  if (t.inputs.size() > tx::Transaction::kMaxInputs) return std::unexpected(TxError::TooManyInputs);
  if (t.outputs.size() > tx::Transaction::kMaxOutputs) return std::unexpected(TxError::TooManyOutputs);
  if (t.outputs.empty()) return std::unexpected(TxError::NoOutputs);
  std::set<types::Bytes32> spent;
  for (const tx::Input& in : t.inputs) {
    // `insert` reports false in `second` when the commitment is already in the set, which is how a
    // repeat is found.
    if (!spent.insert(in.commit.bytes).second) return std::unexpected(TxError::DuplicateInput);
  }
  std::set<types::Bytes32> made;
  for (const crypto::Output& o : t.outputs) {
    if (!made.insert(o.commit.bytes).second) return std::unexpected(TxError::DuplicateOutput);
    if (!crypto::Point::decode(o.commit.bytes)) return std::unexpected(TxError::MalformedCommitment);
    if (!crypto::Point::decode(o.output_pk)) return std::unexpected(TxError::MalformedOutputKey);
  }
  // The kernel and output rules run in separate loops to fix which error wins: a coinbase kernel
  // is reported before a coinbase output, and both before a malformed kernel.
  for (const crypto::TxKernel& k : t.kernels) {
    if (k.feature == crypto::KernelFeature::Coinbase) return std::unexpected(TxError::CoinbaseSpendsInputs);
  }
  for (const crypto::Output& o : t.outputs) {
    if (o.features == crypto::OutputFeature::Coinbase) return std::unexpected(TxError::CoinbaseOutputOutsideCoinbase);
  }
  for (const crypto::TxKernel& k : t.kernels) {
    if (k.reward_darks != 0 || !k.check_shape()) return std::unexpected(TxError::MalformedKernel);
  }
  return {};
}

}  // namespace

std::expected<tx::Transaction, BuildError> build_payment(std::span<const Spendable> inputs,
                                                         const crypto::Address& recipient, uint64_t amount,
                                                         uint64_t fee, types::ByteSpan memo, const crypto::Address& change,
                                                         std::string_view network_tag) {
  if (inputs.empty()) return std::unexpected(BuildErrorKind::NoInputs);
  if (inputs.size() > kMaxInputs) return std::unexpected(BuildError::tx(TxError::TooManyInputs));
  uint64_t need = 0;
  if (__builtin_add_overflow(amount, fee, &need)) return std::unexpected(BuildErrorKind::AmountOverflow);
  uint64_t sum_in = 0;
  for (const Spendable& s : inputs) {
    // Values a caller made up can pass 64 bits; a wrapped sum would build change that
    // does not balance.
    if (__builtin_add_overflow(sum_in, s.value, &sum_in)) return std::unexpected(BuildErrorKind::AmountOverflow);
  }
  // Equality passes and gives a change of 0. With inputs of 3000 and 4000, an amount of 5000 and a
  // fee of 1000, `need` is 6000 and the change is 1000.
  if (sum_in < need) return std::unexpected(BuildError::insufficient_funds(sum_in, need));

  const types::ByteSpan context = types::as_bytes(network_tag);
  auto pay = crypto::stealth::create_output(recipient, amount, memo, context);
  if (!pay) return std::unexpected(BuildErrorKind::OutputFailed);
  // The subtraction cannot wrap, because the check above ensured `sum_in` is at least `need`.
  auto back = crypto::stealth::create_output(change, sum_in - need, {}, context);
  if (!back) return std::unexpected(BuildErrorKind::OutputFailed);

  using crypto::detail::WipeOnExit;
  // k: the blinding difference behind the kernel excess; no kernel offset is taken out.
  Scalar k = pay->blind + back->blind;
  WipeOnExit wipe_k(k);
  // s: the key difference behind the stealth excess, before the offset.
  Scalar s = Scalar::zero() - pay->ephemeral_secret - back->ephemeral_secret;
  WipeOnExit wipe_s(s);

  tx::Transaction t;
  t.version = 2;
  t.inputs.reserve(inputs.size());
  for (const Spendable& in : inputs) {
    k -= in.blind;
    Scalar r = input_secret(in.one_time_secret, in.commitment);
    WipeOnExit wipe_r(r);
    s += r;
    // Uses both secrets of the input: the fresh r, whose share is already in `s`, and the coin's
    // own x. The plain signature below is made with x alone.
    const auto key = crypto::binding::sign_input_key(in.commitment.bytes, r, in.one_time_secret);
    tx::Input& added = t.inputs.emplace_back();
    added.commit = in.commitment;
    added.sig = crypto::schnorr::sign(in.one_time_secret, crypto::generator_b(), tx::input_message(in.commitment));
    added.input_key = key.input_key;
    added.key_sig = key.key_sig;
  }
  t.outputs = {pay->output, back->output};

  // Made after the loop because k must already have every input blind taken out; otherwise the
  // excess would not match the commitments.
  crypto::TxKernel kernel = crypto::kernel::make(crypto::KernelFeature::Plain, fee, 0, 0, k);
  const Scalar o = stealth_offset();
  // The offset has to leave `s` before the stealth pair is made, since the same o is published in
  // the transaction and a verifier subtracts o·B.
  s -= o;
  crypto::kernel::add_stealth(kernel, s);
  // The list takes a copy, so the stealth pair must be on `kernel` before this line.
  t.kernels = {kernel};
  t.stealth_offset = o.to_bytes();

  // A coin listed twice is caught only here. A coin of 4000 given twice counts as 8000 in the sum
  // above, then fails as DuplicateInput once everything has been built.
  if (auto shape = check_shape(t); !shape) return std::unexpected(BuildError::tx(shape.error()));
  return t;
}

}  // namespace quintaros::ledger::builder
