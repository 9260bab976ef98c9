// Record forms of a block's body parts (Input, BlockBody) and of Block itself, which the
// chain files need and which their own headers do not describe yet.
//
// Belongs beside the types; kept here until ledger/tx.h, ledger/aggregate.h and
// consensus/blocks.h carry descriptions of their own. The static_asserts fire as soon as
// one of them does: delete this file then (and its includes in codec.cpp and checkpoint.h).
//
// Forms: keys in member order; optional values null in JSON, a 0/1 byte in binary.
#pragma once

#include "consensus/blocks.h"
#include "crypto/output.h"
#include "crypto/kernel.h"
#include "ledger/aggregate.h"
#include "ledger/tx.h"
#include "types/record.h"

namespace quintaros::storage::detail {

using ledger::aggregate::BlockBody;
using ledger::tx::Input;

inline constexpr auto kInputForm =
    types::record<Input>("Input", types::field("commit", &Input::commit), types::field("sig", &Input::sig),
                         types::field("input_key", &Input::input_key), types::field("key_sig", &Input::key_sig));

inline constexpr auto kBlockBodyForm = types::record<BlockBody>(
    "BlockBody", types::field("inputs", &BlockBody::inputs), types::field("outputs", &BlockBody::outputs),
    types::field("kernels", &BlockBody::kernels), types::field("stealth_offset", &BlockBody::stealth_offset),
    types::field("kernel_offset", &BlockBody::kernel_offset));

inline constexpr auto kBlockForm = types::record<consensus::Block>(
    "Block", types::field("header", &consensus::Block::header), types::field("body", &consensus::Block::body));

}  // namespace quintaros::storage::detail

template <>
struct quintaros::types::Codec<quintaros::ledger::tx::Input> {
  static_assert(!Described<quintaros::ledger::tx::Input>, "Input describes itself now: delete block_forms.h");
  template <class W>
  static void write(W& w, const quintaros::ledger::tx::Input& v) { w.write_record(v, quintaros::storage::detail::kInputForm); }
  template <class R>
  static bool read(R& r, quintaros::ledger::tx::Input& v) { return r.read_record(v, quintaros::storage::detail::kInputForm); }
};

template <>
struct quintaros::types::Codec<quintaros::ledger::aggregate::BlockBody> {
  static_assert(!Described<quintaros::ledger::aggregate::BlockBody>,
                "BlockBody describes itself now: delete block_forms.h");
  template <class W>
  static void write(W& w, const quintaros::ledger::aggregate::BlockBody& v) {
    w.write_record(v, quintaros::storage::detail::kBlockBodyForm);
  }
  template <class R>
  static bool read(R& r, quintaros::ledger::aggregate::BlockBody& v) {
    return r.read_record(v, quintaros::storage::detail::kBlockBodyForm);
  }
};

template <>
struct quintaros::types::Codec<quintaros::consensus::Block> {
  static_assert(!Described<quintaros::consensus::Block>, "Block describes itself now: delete block_forms.h");
  template <class W>
  static void write(W& w, const quintaros::consensus::Block& v) { w.write_record(v, quintaros::storage::detail::kBlockForm); }
  template <class R>
  static bool read(R& r, quintaros::consensus::Block& v) { return r.read_record(v, quintaros::storage::detail::kBlockForm); }
};
