// Verdicts on a run of blocks made before the owner's lock is taken, so that applying
// them under the lock hashes no proof of work and checks no proof or signature the
// workers already checked: each block's proof-of-work verdict and its body's stateless
// crypto verdict, made by the same pipeline the full replay uses.
//
//   RunInputs in;  { lock; in = run_inputs(chain, blocks); }
//   RunVerdicts v = check_run(blocks, in, threads);        // no lock
//   { lock; chain.try_ingest_blocks_checked(std::move(blocks), std::move(v), now); }
//
// What a verdict assumed of the chain (the key an input spends) is checked again when
// the block is applied, so a verdict made against an older tip is still sound.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/pow_verdict.h"
#include "ledger/ledger_state.h"
#include "types/bytes.h"
#include "types/network_id.h"

namespace quintaros::consensus {

class Chain;

// Verdict i for block i of a run; either list may be shorter (a block without one is
// checked in full when applied).
struct RunVerdicts {
  std::vector<PowVerdict> pow;
  std::vector<ledger::BodyCryptoVerdict> bodies;
  // Drops the verdicts of the first n blocks, for a run whose front is dropped.
  void drop_front(size_t n);
};

// What check_run needs from the chain, read under the owner's lock.
struct RunInputs {
  types::NetworkId network = types::NetworkId::Devnet;
  uint64_t binding_fork_height = 0;
  // The one-time key of each unspent output the run's inputs name.
  std::map<types::Bytes32, types::Bytes32> held_keys;
};

// Reads only: no crypto, no I/O.
RunInputs run_inputs(const Chain& chain, std::span<const Block> blocks);

// The verdicts of `blocks` on `threads` workers (the calling thread alone for 0 or 1).
// No lock; the blocks are only read.
RunVerdicts check_run(std::span<const Block> blocks, const RunInputs& inputs, size_t threads);

}  // namespace quintaros::consensus
