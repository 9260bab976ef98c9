// Scan chunks for light wallets: for a run of stored blocks, every output with what a
// wallet needs to test ownership, and every commitment those blocks spend. "scan_feed"
// answers one chunk; "scan_subscribe" streams one per tip change on its connection,
// with a heartbeat when the tip has not moved for a while.
//
// A chunk covers at most `limit` blocks, 4096 outputs and an estimate of 1,048,576
// bytes (70 per input, 260 plus twice the payload per output), but always its first
// block when one is stored at `from`, so that a chunk makes progress.
//
// Thread rules: the chunk's blocks are looked up (and copied where no text is kept) under
// the node-state lock and written as JSON after it is released. A subscription never
// holds the lock while it waits.
#pragma once


#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "crypto/output.h"
#include "node/node_inner.h"
#include "node/rpc/records.h"
#include "node/shutdown.h"
#include "node/timings.h"
#include "rpc/chain_results.h"
#include "types/json_any.h"

namespace quintaros::node {

inline constexpr uint64_t kScanInputEstimate = 70;
inline constexpr uint64_t kScanOutputEstimate = 260;
inline constexpr uint64_t kScanBudget = 1'048'576;
inline constexpr size_t kScanMaxOutputs = 4096;
inline constexpr uint64_t kScanMaxLimit = 1024;
inline constexpr uint64_t kScanDefaultLimit = 256;

struct ScanOutput {
  crypto::Output output;
  uint64_t height = 0;
  uint64_t timestamp = 0;
};

// What a chunk copies out of the chain.
struct ScanCopy {
  uint64_t from = 0;
  uint64_t blocks = 0;
  uint64_t scanned_to = 0;
  uint64_t base = 0;
  std::optional<uint64_t> tip_height;
  types::Hash256 genesis{};
  std::vector<ScanOutput> outputs;
  std::vector<types::Bytes32> spent;
};

// The number of stored blocks (the first at height `base`) a chunk from `from` covers,
// within the bounds. Lock held.
uint64_t scan_chunk_size(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit);
// The outputs and spent commitments of those blocks. Lock held.
ScanCopy copy_scan_blocks(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit);
// The copy for `from` and `limit` (0 covers no block), with the chain's figures; the
// chain holds every stored body in memory.
ScanCopy copy_scan_chunk(const consensus::Chain& chain, uint64_t from, uint64_t limit);
// The chunk record of a copy, its hex texts made without the lock.
quintaros::rpc::ScanChunk scan_chunk_of(const ScanCopy& copy);
// The same as the text "scan_feed" answers.
std::string scan_chunk_json(const ScanCopy& copy);

// A chunk as the wire carries it: the record's text made of the kept texts of the
// blocks it covers (node/block_texts.h), byte for byte scan_chunk_json over the same
// blocks.
struct ScanChunkText {
  std::string text;
  uint64_t blocks = 0;
  uint64_t scanned_to = 0;
};

// Take the node-state lock themselves and read older bodies from the chain file without
// it; cannot fail (a body that cannot be read ends the chunk before it, logged at ERROR).
ScanChunkText scan_chunk_text(NodeState& node, uint64_t from, uint64_t limit);
types::JsonAny scan_feed_snapshot(NodeState& node, uint64_t from, uint64_t limit);

// The heartbeat for a subscription whose next chunk starts at `next`, as a value.
types::JsonAny scan_heartbeat(NodeState& node, uint64_t next);

// "from" (default 0) and "limit" (default 256; 0 counts as 1, above 1024 as 1024).
std::pair<uint64_t, uint64_t> scan_params(const types::JsonAny& params);

// Writes one line (without its line feed); false when the write failed.
using LineWriter = std::function<bool(const std::string&)>;

// Serves a "scan_subscribe" request until the stop request (normal end) or a failed
// write ("write failed"). Each line is a response carrying the request's id.
std::expected<void, std::string> handle_scan_subscribe(const rpc::RpcReq& req, NodeState& node,
                                                       const LineWriter& write_line, const Shutdown& shutdown,
                                                       const Timings& timings);

}  // namespace quintaros::node
