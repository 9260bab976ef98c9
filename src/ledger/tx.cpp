/*
 * Derives a transaction's two identifiers and checks the rules it must pass without the outputs it
 * spends. Each identifier gathers commitments, output bytes and kernel messages into one tagged
 * hash, and txid falls back to legacy_txid when no binding field is set. verify_stateless_rules
 * runs its checks in a fixed order and returns at the first failure, so that order decides which
 * error a caller sees. The key balance has two entry points in detail, one decoding the keys and
 * one taking points, with a shared closing half. Input signatures need the spent keys, so the
 * static verify functions take those from the caller.
 */
#include "ledger/tx.h"

#include <algorithm>
#include <set>

#include "crypto/binding.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/rangeproof.h"
#include "crypto/scalar.h"
#include "crypto/schnorr.h"
#include "ledger/detail/key_sum.h"
#include "ledger/fees.h"
#include "types/fatal.h"

namespace quintaros::ledger::tx {

using crypto::KernelFeature;
using crypto::Point;
using crypto::Scalar;

namespace {

// A failed decode comes back as nullopt, and each caller turns that into its own error or into
// false.
std::optional<Point> decode(const types::Bytes32& b) { return Point::decode(std::span<const uint8_t, 32>(b)); }

// Takes the place of an absent field in txid. It lives at namespace scope because txid keeps a
// span to it until the hash has run.
const types::Bytes32 kZero32{};

// The inputs ordered by commitment; the record's own order stays untouched.
std::vector<const Input*> sorted_inputs(const std::vector<Input>& inputs) {
  // Holds pointers into `inputs`, so that vector must outlive the result and must not be resized
  // meanwhile.
  std::vector<const Input*> order;
  order.reserve(inputs.size());
  for (const Input& in : inputs) order.push_back(&in);
  // A stable sort keeps equal commitments in list order, so the result is determined even for a
  // list with duplicates, which verify_stateless_rules would refuse.
  std::stable_sort(order.begin(), order.end(), [](const Input* a, const Input* b) { return a->commit < b->commit; });
  return order;
}

}  // namespace

crypto::Digest input_message(const Commitment& commit) { return crypto::hash_multi("quintaros:input:v2", {commit.bytes}); }

bool any_binding_field(std::span<const Input> inputs, std::span<const TxKernel> kernels) {
  for (const Input& in : inputs) {
    if (in.input_key || in.key_sig) return true;
  }
  for (const TxKernel& k : kernels) {
    if (k.stealth_excess || k.stealth_sig) return true;
  }
  return false;
}

// A single field is enough to switch txid to the bound layout, even a lone kernel_offset, which
// has_full_binding does not look at.
bool Transaction::has_binding_fields() const {
  return stealth_offset || kernel_offset || any_binding_field(inputs, kernels);
}

// With no inputs the first loop passes, so a coinbase counts as fully bound once its kernels carry
// both fields.
bool Transaction::has_full_binding() const {
  for (const Input& in : inputs) {
    if (!in.input_key || !in.key_sig) return false;
  }
  for (const TxKernel& k : kernels) {
    if (!k.stealth_excess || !k.stealth_sig) return false;
  }
  return true;
}

Hash256 Transaction::legacy_txid() const {
  std::vector<types::Bytes32> commits;
  commits.reserve(inputs.size());
  for (const Input& in : inputs) commits.push_back(in.commit.bytes);
  // Sorting makes the input order irrelevant. Outputs and kernels are hashed in list order, so
  // swapping two different outputs gives another identifier.
  std::sort(commits.begin(), commits.end());

  std::vector<types::Bytes> output_parts;
  output_parts.reserve(outputs.size());
  for (const Output& o : outputs) output_parts.push_back(o.commitment_bytes());
  std::vector<crypto::Digest> kernel_parts;
  kernel_parts.reserve(kernels.size());
  for (const TxKernel& k : kernels) kernel_parts.push_back(k.message());

  // The spans point into the three vectors above, which must stay alive and unresized until
  // hash_multi returns. That is why all bytes are gathered before the first span is taken.
  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(commits.size() + output_parts.size() + kernel_parts.size());
  for (const auto& c : commits) parts.emplace_back(c);
  for (const auto& o : output_parts) parts.emplace_back(o);
  for (const auto& m : kernel_parts) parts.emplace_back(m);
  return Hash256(crypto::hash_multi("quintaros:tx:v2", parts));
}

Hash256 Transaction::txid() const {
  if (!has_binding_fields()) return legacy_txid();

  // Each input becomes 64 bytes, commitment first and input key second. Whole inputs are sorted
  // rather than bare commitments, so a key stays next to the commitment it belongs to.
  std::vector<std::array<uint8_t, 64>> input_parts;
  input_parts.reserve(inputs.size());
  for (const Input* in : sorted_inputs(inputs)) {
    auto& part = input_parts.emplace_back();
    std::copy(in->commit.bytes.begin(), in->commit.bytes.end(), part.begin());
    const types::Bytes32& key = in->input_key ? *in->input_key : kZero32;
    std::copy(key.begin(), key.end(), part.begin() + 32);
  }
  std::vector<types::Bytes> output_parts;
  output_parts.reserve(outputs.size());
  for (const Output& o : outputs) output_parts.push_back(o.commitment_bytes());
  // The kernels get the same layout: the message in bytes 0 to 31 and the stealth excess in bytes
  // 32 to 63. An absent excess still takes up its half, so the length of a part does not depend on
  // which fields are present.
  std::vector<std::array<uint8_t, 64>> kernel_parts;
  kernel_parts.reserve(kernels.size());
  for (const TxKernel& k : kernels) {
    auto& part = kernel_parts.emplace_back();
    const auto m = k.message();
    std::copy(m.begin(), m.end(), part.begin());
    const types::Bytes32& x = k.stealth_excess ? *k.stealth_excess : kZero32;
    std::copy(x.begin(), x.end(), part.begin() + 32);
  }

  std::vector<std::span<const uint8_t>> parts;
  parts.reserve(input_parts.size() + output_parts.size() + kernel_parts.size() + 2);
  for (const auto& p : input_parts) parts.emplace_back(p);
  for (const auto& p : output_parts) parts.emplace_back(p);
  for (const auto& p : kernel_parts) parts.emplace_back(p);
  // Both branches are const lvalues of one type, so the conditional yields a reference and not a
  // temporary copy, and the span stays valid until the hash. The offsets come last and in this
  // order; swapping them would change the identifiers.
  parts.emplace_back(stealth_offset ? *stealth_offset : kZero32);
  parts.emplace_back(kernel_offset ? *kernel_offset : kZero32);
  return Hash256(crypto::hash_multi("quintaros:tx:bound:v1", parts));
}

bool Transaction::verify_input_signature(const Input& input, const types::Bytes32& spent_key) {
  auto key = decode(spent_key);
  if (!key) return false;
  // The message is rebuilt from the input's own commitment, so a signature made for one commitment
  // does not fit another.
  const auto m = input_message(input.commit);
  return crypto::schnorr::verify(*key, crypto::generator_b(), m, input.sig);
}

bool Transaction::verify_input_key(const Input& input, const types::Bytes32& spent_key) {
  if (!input.input_key || !input.key_sig) return false;
  return crypto::binding::verify_input_key(input.commit.bytes, *input.input_key, spent_key, *input.key_sig);
}

std::expected<Point, TxError> offset_point_h(const std::optional<types::Bytes32>& offset) {
  // Adding the identity changes nothing, so an absent offset leaves the amount balance as it was.
  if (!offset) return Point::identity();
  auto s = Scalar::from_canonical(std::span<const uint8_t, 32>(*offset));
  if (!s) return std::unexpected(TxError::MalformedOffset);
  return crypto::mul_h(*s);
}

namespace detail {

namespace {

// The key balance once p = Σ input keys − Σ ephemeral keys is known.
std::expected<void, TxError> key_balance_rest(const Point& p, const std::optional<types::Bytes32>& stealth_offset,
                                              std::span<const TxKernel> kernels,
                                              std::span<const Point> verified_excesses);

}  // namespace

// Decodes the keys itself, for callers that hold only bytes. `verified_excesses` must be the
// points verified_stealth_excess returned for these kernels, or empty to have the kernels verified
// here.
std::expected<void, TxError> key_balance_with(std::span<const Input> inputs, std::span<const Output> outputs,
                                              const std::optional<types::Bytes32>& stealth_offset,
                                              std::span<const TxKernel> kernels,
                                              std::span<const Point> verified_excesses) {
  // Collects the left side of the balance: with two input keys A1 and A2 and one ephemeral key R
  // it ends as A1 + A2 − R.
  Point p;
  for (const Input& in : inputs) {
    // Absence is tested before decoding, so that a missing key and a malformed one give different
    // errors.
    if (!in.input_key) return std::unexpected(TxError::BindingFieldsMissing);
    auto a = decode(*in.input_key);
    if (!a) return std::unexpected(TxError::MalformedInputKey);
    p += *a;
  }
  for (const Output& o : outputs) {
    auto r = decode(o.ephemeral_pk);
    if (!r) return std::unexpected(TxError::MalformedOutputKey);
    p -= *r;
  }
  return key_balance_rest(p, stealth_offset, kernels, verified_excesses);
}

// Takes points already decoded, with nullopt for one that failed, and reads `inputs` only to tell
// an absent key from a malformed one. `ephemeral_keys` stands in for the outputs, so the caller
// passes one entry per output.
std::expected<void, TxError> key_balance_decoded(std::span<const Input> inputs,
                                                 std::span<const std::optional<Point>> input_keys,
                                                 std::span<const std::optional<Point>> ephemeral_keys,
                                                 const std::optional<types::Bytes32>& stealth_offset,
                                                 std::span<const TxKernel> kernels,
                                                 std::span<const Point> verified_excesses) {
  // A mismatch is a mistake in the calling code and not a property of the transaction, so it is
  // fatal instead of a TxError. The indexing of input_keys below relies on equal lengths.
  if (input_keys.size() != inputs.size()) quintaros::types::fatal("key_balance_decoded: one point per input");
  Point p;
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].input_key) return std::unexpected(TxError::BindingFieldsMissing);
    if (!input_keys[i]) return std::unexpected(TxError::MalformedInputKey);
    p += *input_keys[i];
  }
  for (const auto& r : ephemeral_keys) {
    if (!r) return std::unexpected(TxError::MalformedOutputKey);
    p -= *r;
  }
  return key_balance_rest(p, stealth_offset, kernels, verified_excesses);
}

namespace {

// Builds the right side of the balance and compares it with p. The offset is parsed before an
// excess is looked at, which gives both entry points the same error order.
std::expected<void, TxError> key_balance_rest(const Point& p, const std::optional<types::Bytes32>& stealth_offset,
                                              std::span<const TxKernel> kernels,
                                              std::span<const Point> verified_excesses) {
  Point q;
  if (stealth_offset) {
    auto s = Scalar::from_canonical(std::span<const uint8_t, 32>(*stealth_offset));
    if (!s) return std::unexpected(TxError::MalformedOffset);
    q = crypto::mul_base(*s);
  }
  // Equal counts mean the caller has verified the excesses already, and they are added as given.
  // Otherwise, as when key_balance passes none for two kernels, each kernel is verified here. With
  // no kernels both branches add nothing.
  if (verified_excesses.size() == kernels.size()) {
    for (const Point& e : verified_excesses) q += e;
  } else {
    for (const TxKernel& k : kernels) {
      auto e = k.verified_stealth_excess();
      if (!e) return std::unexpected(TxError::InvalidStealthExcess);
      q += *e;
    }
  }
  if (!(p == q)) return std::unexpected(TxError::KeyBalance);
  return {};
}

}  // namespace

}  // namespace detail

std::expected<void, TxError> key_balance(std::span<const Input> inputs, std::span<const Output> outputs,
                                         std::span<const TxKernel> kernels, const std::optional<types::Bytes32>& stealth_offset) {
  return detail::key_balance_with(inputs, outputs, stealth_offset, kernels, {});
}

// The cheap tests come first, so an oversized or duplicated list is refused before a single range
// proof is verified. `binding` affects only steps 7 and 8.
std::expected<void, TxError> Transaction::verify_stateless_rules(types::ByteSpan context, bool binding) const {
  // 1. Counts; the kernel count comes before the empty output list.
  if (inputs.size() > kMaxInputs) return std::unexpected(TxError::TooManyInputs);
  if (outputs.size() > kMaxOutputs) return std::unexpected(TxError::TooManyOutputs);
  // The upper limit is inclusive: 64 kernels pass and 65 fail, and an empty list fails with the
  // same error.
  if (kernels.empty() || kernels.size() > kMaxKernels) return std::unexpected(TxError::InvalidKernelCount);
  if (outputs.empty()) return std::unexpected(TxError::NoOutputs);

  // 2. Duplicate inputs, by bytes; not decoded here.
  {
    std::set<types::Bytes32> seen;
    for (const Input& in : inputs) {
      if (!seen.insert(in.commit.bytes).second) return std::unexpected(TxError::DuplicateInput);
    }
  }
  // 3. Outputs: duplicate, commitment, one-time key, per output.
  {
    std::set<types::Bytes32> seen;
    for (const Output& o : outputs) {
      // The three tests run output by output, so a malformed key in the first output is reported
      // before a duplicate further down the list.
      if (!seen.insert(o.commit.bytes).second) return std::unexpected(TxError::DuplicateOutput);
      if (!decode(o.commit.bytes)) return std::unexpected(TxError::MalformedCommitment);
      if (!decode(o.output_pk)) return std::unexpected(TxError::MalformedOutputKey);
    }
  }
  // 4. Coinbase shape.
  const auto coinbase_kernels =
      std::count_if(kernels.begin(), kernels.end(), [](const TxKernel& k) { return k.feature == KernelFeature::Coinbase; });
  if (coinbase_kernels > 1) return std::unexpected(TxError::MultipleCoinbaseKernels);
  if (coinbase_kernels == 1 && !inputs.empty()) return std::unexpected(TxError::CoinbaseSpendsInputs);
  // This applies only when no coinbase kernel is present; beside one, this rule accepts flagged
  // and plain outputs alike.
  if (coinbase_kernels == 0 && std::any_of(outputs.begin(), outputs.end(), [](const Output& o) {
        return o.features == crypto::OutputFeature::Coinbase;
      })) {
    return std::unexpected(TxError::CoinbaseOutputOutsideCoinbase);
  }
  // 5. Kernel shape.
  for (const TxKernel& k : kernels) {
    if (!k.check_shape()) return std::unexpected(TxError::MalformedKernel);
  }
  // 6. Fees.
  const std::optional<uint64_t> fee_total = fee_sum_checked(kernels);
  if (!fee_total) return std::unexpected(TxError::FeeOutOfRange);
  uint64_t reward_total = 0;
  for (const TxKernel& k : kernels) reward_total += k.reward_darks;  // modulo 2^64, as the balance reads it
  // 7. Binding fields; 8. stealth checks where they apply.
  bool stealth_checks = false;
  // The same test as has_full_binding, with a failure reported as an error. Once it passes, the
  // stealth checks always run.
  if (binding) {
    for (const Input& in : inputs) {
      if (!in.input_key || !in.key_sig) return std::unexpected(TxError::BindingFieldsMissing);
    }
    for (const TxKernel& k : kernels) {
      if (!k.stealth_excess || !k.stealth_sig) return std::unexpected(TxError::BindingFieldsMissing);
    }
    stealth_checks = true;
  } else {
    // Before the fork a kernel offset is refused outright, while the binding pairs are optional.
    // The stealth checks then run only if every pair is present, because the balance needs all the
    // keys and excesses.
    if (kernel_offset) return std::unexpected(TxError::KernelOffsetBeforeFork);
    stealth_checks = has_full_binding();
  }
  if (stealth_checks) {
    // Each excess is verified once and handed on, so key_balance_rest sees matching counts and
    // adds them without verifying again. This also puts InvalidStealthExcess ahead of the input
    // key and offset errors, unlike in key_balance.
    std::vector<Point> excesses;
    excesses.reserve(kernels.size());
    for (const TxKernel& k : kernels) {
      auto e = k.verified_stealth_excess();
      if (!e) return std::unexpected(TxError::InvalidStealthExcess);
      excesses.push_back(*e);
    }
    if (auto r = detail::key_balance_with(inputs, outputs, stealth_offset, kernels, excesses); !r) return r;
  }
  // 9. Range proofs and sender signatures, per output.
  for (const Output& o : outputs) {
    if (!crypto::rangeproof::verify(o.range_proof.bytes, o.commit, context)) {
      return std::unexpected(TxError::InvalidRangeProof);
    }
    // Both checks finish for one output before the next begins, so a bad sender signature on the
    // first output is reported before a bad range proof on the second.
    if (!o.verify_sender_sig()) return std::unexpected(TxError::InvalidSenderSignature);
  }
  // 10. Kernel signatures.
  for (const TxKernel& k : kernels) {
    if (!k.verify_signature()) return std::unexpected(TxError::InvalidKernelSignature);
  }
  // 11. Amount balance: K + O·H = Σ outputs − Σ inputs + (F − R)·B.
  std::vector<Commitment> in_commits, out_commits, excesses;
  in_commits.reserve(inputs.size());
  for (const Input& in : inputs) in_commits.push_back(in.commit);
  out_commits.reserve(outputs.size());
  for (const Output& o : outputs) out_commits.push_back(o.commit);
  excesses.reserve(kernels.size());
  for (const TxKernel& k : kernels) excesses.push_back(k.excess);
  // With inputs of 100, outputs of 70 and 27 and a fee of 3, the B parts give 97 − 100 + 3 = 0,
  // and only multiples of H remain for the excesses and the offset to match. A coinbase with one
  // output of 50 and a reward of 50 cancels likewise.
  auto expected = crypto::kernel::expected_excess(in_commits, out_commits, *fee_total, reward_total);
  // Step 2 compared the inputs by bytes alone, so an input commitment that does not decode is
  // reported from here.
  if (!expected) return std::unexpected(TxError::MalformedCommitment);
  auto sum = Commitment::sum(excesses);
  if (!sum) return std::unexpected(TxError::MalformedCommitment);
  // The offset is parsed only now, so a malformed one is reported after proof and signature
  // errors.
  auto offset = offset_point_h(kernel_offset);
  if (!offset) return std::unexpected(offset.error());
  if (!(*sum + *offset == *expected)) return std::unexpected(TxError::Unbalanced);
  return {};
}

}  // namespace quintaros::ledger::tx
