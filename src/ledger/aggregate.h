// The block body: the inputs, outputs and kernels of all of a block's transactions,
// coinbase included, merged into three flat lists in canonical order, with the two
// aggregate offsets. A header commits to the body through BlockBody::hash.
//
// Canonical order, each key compared as unsigned bytes, ascending (equal keys in any
// order): inputs by commitment, outputs by commitment, kernels by
// kernel_sort_key. Plain value; copies are deep; every function is pure.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "ledger/tx.h"

namespace quintaros::ledger::aggregate {

using tx::Input;
using crypto::Output;
using crypto::TxKernel;
using types::Hash256;

// hash_multi("quintaros:kernel:v2"; excess, excess_sig.r).
crypto::Digest kernel_sort_key(const TxKernel& k);

struct BlockBody {
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  std::vector<TxKernel> kernels;
  std::optional<types::Bytes32> stealth_offset;  // aggregate of the transactions' stealth offsets
  std::optional<types::Bytes32> kernel_offset;   // aggregate of their kernel offsets

  // Stable sort of each list by its key; the offsets are untouched.
  void canonicalise();
  // Each list non-decreasing under its key.
  bool is_canonical() const;

  // The body root over the lists in stored order (never re-sorted), every signature
  // included. Bound form (another tag, binding fields in every input and kernel part,
  // both offsets appended) when any binding field is present.
  Hash256 hash() const;

  bool has_binding_fields() const;
  // A copy without any binding field: what a block below the binding fork is read as.
  BlockBody without_binding_fields() const;

  // The sum of the excesses in list order; none at the first that does not decode. An
  // empty list gives the identity (32 zero bytes).
  static std::optional<types::Bytes32> kernel_excess_sum(std::span<const TxKernel> kernels);

  // BlockBody { inputs: [..], outputs: [..], kernels: [..], stealth_offset: .., kernel_offset: .. }
  std::string debug_string() const;
  bool operator==(const BlockBody&) const = default;
};

// JSON object, array of three to five values, or binary (lists as u64 count and elements,
// offsets as a 0/1 tag and 32 bytes).
constexpr auto describe(std::type_identity<BlockBody>) {
  using types::defaulted_field;
  using types::field;
  return types::record<BlockBody>("BlockBody", field("inputs", &BlockBody::inputs), field("outputs", &BlockBody::outputs),
                                  field("kernels", &BlockBody::kernels),
                                  defaulted_field("stealth_offset", &BlockBody::stealth_offset),
                                  defaulted_field("kernel_offset", &BlockBody::kernel_offset));
}
inline std::string BlockBody::debug_string() const { return types::debug_text(*this); }

}  // namespace quintaros::ledger::aggregate
