// Where a chain keeps the bodies it no longer holds in memory: blocks below the
// reorganisation window are read back from their store when somebody asks for them.
//
// The chain owns only a pointer; the store that wrote the bodies implements the reads
// and says which heights it holds. Thread rules: every call may come from any thread at
// any time, without the chain owner's lock (an implementation guards its own index and
// never holds that guard across a read). `read` does I/O: callers that hold a lock take
// a StoredRange under it and read after releasing it.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/consensus_error.h"
#include "types/hash256.h"

namespace quintaros::consensus {

class BlockArchive {
 public:
  virtual ~BlockArchive() = default;
  // Whether the body stored at `height` is that of the block `hash` names, as far as the
  // index knows (no I/O). A chain drops a body from memory only when this answers true.
  virtual bool holds(uint64_t height, const types::Hash256& hash) const = 0;
  // The blocks stored at heights start .. start + count - 1, in order; fewer when the
  // store holds fewer. Error: ArchiveUnreadable at the first height it cannot read or
  // decode. The caller checks each block against its header's hash.
  virtual std::expected<std::vector<Block>, ConsensusError> read(uint64_t start, uint64_t count) const = 0;
};

}  // namespace quintaros::consensus
