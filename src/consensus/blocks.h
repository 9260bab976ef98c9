// A block: a header and the body it commits to through body_root.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "consensus/block_header.h"
#include "consensus/pow_verdict.h"
#include "crypto/pow.h"
#include "ledger/aggregate.h"
#include "types/hash256.h"
#include "types/record.h"

namespace quintaros::consensus {

struct Block {
  BlockHeader header;
  ledger::aggregate::BlockBody body;

  // The header's hash; the body enters only through body_root. Never fails.
  types::Hash256 hash() const { return header.hash(); }

  // Whether the Argon2id hash of the header meets its difficulty under `params`.
  bool pow_is_valid(const crypto::pow::PowParams& params) const { return header_pow_is_valid(header, params); }

  // One line: Block { header: BlockHeader { .. }, body: BlockBody { .. } }
  std::string debug_string() const;

  bool operator==(const Block&) const = default;
};

// JSON {"header": ..., "body": ...} (or [header, body]); binary: the 172 header bytes,
// then the body's binary form.
constexpr auto describe(std::type_identity<Block>) {
  return types::record<Block>("Block", types::field("header", &Block::header), types::field("body", &Block::body));
}
inline std::string Block::debug_string() const { return types::debug_text(*this); }

// PowVerdict::compute_with for a whole block.
inline PowVerdict compute_verdict(crypto::pow::PowHasher& hasher, const Block& block) {
  return PowVerdict::compute_with(hasher, block.header);
}

// precheck_pow_headers over the blocks' headers: one verdict per block of the linked
// prefix, up to and including the lowest invalid one, or the shorter prefix checked
// before `stop` answered true. Holds no lock.
std::vector<PowVerdict> precheck_pow(const std::vector<Block>& blocks, const crypto::pow::PowParams& params,
                                     size_t thread_limit, const crypto::pow::StopFn& stop);
// The same, never stopped.
std::vector<PowVerdict> precheck_pow(const std::vector<Block>& blocks, const crypto::pow::PowParams& params,
                                     size_t thread_limit);

// Clears every binding field of the body (input keys and key signatures, kernel stealth
// pairs, both offsets): blocks below the binding fork are stored and hashed without them.
void strip_binding_fields(ledger::aggregate::BlockBody& body);

}  // namespace quintaros::consensus
