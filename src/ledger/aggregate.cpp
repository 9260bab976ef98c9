/*
 * Keeps a block body in canonical order and reduces it to the root that a header commits to.
 * Sorting and checking use the same keys, so a body that went through `canonicalise` passes
 * `is_canonical`. Hashing neither sorts nor checks, so the caller must have the lists in order
 * first. A single binding field anywhere switches the whole body to the bound form of the hash.
 */
#include "ledger/aggregate.h"

#include <algorithm>

#include "crypto/ristretto.h"

namespace quintaros::ledger::aggregate {

namespace {

// These stand in for absent fields in the bound form, so that every input part keeps one length:
// 32 + 64 bytes, then 32 + 64 more, 192 in all.
const types::Bytes32 kZero32{};
const types::Bytes64 kZero64{};

template <size_t N>
void put(types::Bytes& out, const std::array<uint8_t, N>& b) {
  out.insert(out.end(), b.begin(), b.end());
}
void put_sig(types::Bytes& out, const crypto::SchnorrSig& s) {
  put(out, s.r);
  put(out, s.s);
}
void put_optional_sig(types::Bytes& out, const std::optional<crypto::SchnorrSig>& s) {
  if (s) {
    put_sig(out, *s);
  } else {
    put(out, kZero64);
  }
}

// Only a strict decrease fails, so equal neighbours pass, as do lists of zero or one element.
template <class T, class Key>
bool non_decreasing(const std::vector<T>& list, Key key) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (key(list[i]) < key(list[i - 1])) return false;
  }
  return true;
}

}  // namespace

crypto::Digest kernel_sort_key(const TxKernel& k) {
  return crypto::hash_multi("quintaros:kernel:v2", {k.excess.bytes, k.excess_sig.r});
}

void BlockBody::canonicalise() {
  std::stable_sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.commit < b.commit; });
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output& a, const Output& b) { return a.commit < b.commit; });
  // Keys computed once per kernel, then the kernels moved into their places.
  std::vector<std::pair<crypto::Digest, size_t>> keys;
  keys.reserve(kernels.size());
  for (size_t i = 0; i < kernels.size(); ++i) keys.emplace_back(kernel_sort_key(kernels[i]), i);
  // Compares the digest alone, not the index, so kernels with equal keys stay in their earlier
  // order.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<TxKernel> sorted;
  sorted.reserve(kernels.size());
  // Each index occurs once in `keys`, so no kernel is moved from twice. `kernels` holds moved-from
  // values until it is replaced below.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(kernels[i]));
  kernels = std::move(sorted);
}

bool BlockBody::is_canonical() const {
  return non_decreasing(inputs, [](const Input& in) { return in.commit.bytes; }) &&
         non_decreasing(outputs, [](const Output& o) { return o.commit.bytes; }) &&
         non_decreasing(kernels, [](const TxKernel& k) { return kernel_sort_key(k); });
}

bool BlockBody::has_binding_fields() const {
  return stealth_offset || kernel_offset || tx::any_binding_field(inputs, kernels);
}

// Works on a deep copy and clears the same fields that `has_binding_fields` looks at, so the
// result hashes in the plain form.
BlockBody BlockBody::without_binding_fields() const {
  BlockBody plain = *this;
  plain.stealth_offset.reset();
  plain.kernel_offset.reset();
  for (Input& in : plain.inputs) {
    in.input_key.reset();
    in.key_sig.reset();
  }
  for (TxKernel& k : plain.kernels) {
    k.stealth_excess.reset();
    k.stealth_sig.reset();
  }
  return plain;
}

Hash256 BlockBody::hash() const {
  // Decided once for the whole body. If only the first of two inputs has a key, the second still
  // gets 96 zero bytes appended.
  const bool bound = has_binding_fields();
  std::vector<types::Bytes> owned;
  owned.reserve(inputs.size() + outputs.size() + kernels.size());
  for (const Input& in : inputs) {
    types::Bytes& p = owned.emplace_back();
    p.reserve(bound ? 192 : 96);
    put(p, in.commit.bytes);
    put_sig(p, in.sig);
    if (bound) {
      put(p, in.input_key ? *in.input_key : kZero32);
      put_optional_sig(p, in.key_sig);
    }
  }
  for (const Output& o : outputs) {
    // Output parts are the same in both forms, since the binding fields sit in inputs, kernels and
    // the body itself.
    types::Bytes& p = owned.emplace_back(o.commitment_bytes());
    put_sig(p, o.sender_sig);
  }
  for (const TxKernel& k : kernels) {
    types::Bytes& p = owned.emplace_back();
    p.reserve(bound ? 192 : 96);
    put(p, k.message());
    put_sig(p, k.excess_sig);
    if (bound) {
      put(p, k.stealth_excess ? *k.stealth_excess : kZero32);
      put_optional_sig(p, k.stealth_sig);
    }
  }
  // The spans point into `owned`, so they are taken only once it is complete and must not outlive
  // it.
  std::vector<std::span<const uint8_t>> parts(owned.begin(), owned.end());
  if (!bound) return Hash256(crypto::hash_multi("quintaros:txbody:v2", parts));
  // Both arms are constant lvalues of one type, so the span refers to the member or to the
  // namespace constant. A temporary here would be gone before the hash reads it.
  parts.emplace_back(stealth_offset ? *stealth_offset : kZero32);
  parts.emplace_back(kernel_offset ? *kernel_offset : kZero32);
  return Hash256(crypto::hash_multi("quintaros:txbody:bound:v1", parts));
}

std::optional<types::Bytes32> BlockBody::kernel_excess_sum(std::span<const TxKernel> kernels) {
  crypto::Point sum;
  for (const TxKernel& k : kernels) {
    // One undecodable excess voids the whole sum; skipping it would return a total that does not
    // match the list.
    auto p = crypto::Point::decode(std::span<const uint8_t, 32>(k.excess.bytes));
    if (!p) return std::nullopt;
    sum += *p;
  }
  return sum.encode();
}

}  // namespace quintaros::ledger::aggregate
