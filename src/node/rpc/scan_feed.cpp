/*
 * Turns runs of stored blocks into scan chunks and streams them to subscribers. There are two ways
 * to a chunk: copying outputs and spent commitments out of the chain and then writing the record,
 * or joining the texts kept for each block into a record written with empty lists. Both take their
 * bounds from the same rule. One-shot answers and subscriptions use the joined texts; a
 * subscription alternates between writing a chunk and waiting on the tip signal, and moves its
 * start height past what it has sent.
 */
#include "node/rpc/scan_feed.h"

#include <algorithm>

#include "node/block_texts.h"
#include "node/log_targets.h"
#include "node/rpc/params.h"
#include "node/rpc/dispatch.h"
#include "types/fatal.h"
#include "types/json_writer.h"
#include "types/log.h"
#include "types/bytes.h"
#include "types/json_value.h"

namespace quintaros::node {

namespace {

// Payload bytes count double because hex spends two characters on each. A block with 2 inputs, 3
// outputs and 1000 payload bytes is put at 140 + 780 + 2000 = 2920.
uint64_t block_estimate(const BlockShape& b) {
  return kScanInputEstimate * b.inputs + kScanOutputEstimate * b.outputs + 2 * b.payload_bytes;
}

PageRule scan_rule(uint64_t limit) { return PageRule{limit, kScanBudget, &block_estimate, kScanMaxOutputs}; }

}  // namespace

uint64_t scan_chunk_size(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit) {
  // Blocks below the base are not stored. The test also keeps the subtraction below from wrapping
  // around.
  if (from < base) return 0;
  const PageRule rule = scan_rule(limit);
  PageFill fill(rule);
  // Heights become deque positions: with base 100, height 105 is position 5. A start beyond the
  // last stored block never enters the loop and gives 0.
  uint64_t i = from - base;
  while (i < stored.size() && fill.take(shape_of(stored[i]))) ++i;
  return fill.blocks();
}

ScanCopy copy_scan_blocks(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit) {
  ScanCopy c;
  c.from = from;
  // An empty chunk reports its own start here, just as a chunk of one block does, so readers must
  // look at the block count to tell them apart.
  c.scanned_to = from;
  c.base = base;
  c.blocks = scan_chunk_size(stored, base, from, limit);
  for (uint64_t i = 0; i < c.blocks; ++i) {
    // The index stays in range because the count above came from the same deque under the same
    // lock; a start below the base gives a count of 0, so this line is not reached.
    const consensus::Block& b = stored[from - base + i];
    for (const auto& in : b.body.inputs) c.spent.push_back(in.commit.bytes);
    for (const auto& o : b.body.outputs) c.outputs.push_back({o, b.header.height, b.header.timestamp_unix});
    c.scanned_to = b.header.height;
  }
  return c;
}

// The block copy knows nothing of the chain around it, so the tip height and genesis are added
// here, under the same lock.
ScanCopy copy_scan_chunk(const consensus::Chain& chain, uint64_t from, uint64_t limit) {
  ScanCopy c = copy_scan_blocks(chain.blocks(), chain.base_height(), from, limit);
  c.tip_height = chain.tip_height();
  c.genesis = chain.genesis_hash();
  return c;
}

quintaros::rpc::ScanChunk scan_chunk_of(const ScanCopy& c) {
  quintaros::rpc::ScanChunk chunk{.available_from = c.base,
                                  .blocks = c.blocks,
                                  .from = c.from,
                                  .genesis = c.genesis.to_string(),
                                  .heartbeat = false,
                                  .outputs = {},
                                  .pruned = c.base != 0,
                                  .scanned_to = c.scanned_to,
                                  .spent = {},
                                  .tip_height = c.tip_height};
  chunk.outputs.reserve(c.outputs.size());
  for (const auto& s : c.outputs) chunk.outputs.push_back(quintaros::rpc::ScanOutput::of(s.output, s.height, s.timestamp));
  chunk.spent.reserve(c.spent.size());
  for (const auto& s : c.spent) chunk.spent.push_back(types::to_hex(s));
  return chunk;
}

std::string scan_chunk_json(const ScanCopy& c) { return types::to_json_dump(scan_chunk_of(c)); }

namespace {

// `frame` with `elements` written into the empty list of `key` (the chunk's record
// written with its lists empty, so that its keys still come from the record alone).
void fill_list(std::string& frame, std::string_view key, const std::vector<SharedText>& texts,
               std::string_view (BlockText::*part)() const) {
  // The search text must match the JSON writer's compact form exactly. For "spent" it is 10
  // characters long, so the insertion falls 9 characters in, just before the closing bracket.
  const std::string empty = fmt::format("\"{}\":[]", key);
  const size_t at = frame.find(empty);
  // The frame comes from our own record, so a missing list means that the writer and this function
  // no longer agree.
  if (at == std::string::npos) types::fatal(fmt::format("scan chunk text without its {} list", key));
  std::string elements;
  for (const auto& t : texts) {
    const std::string_view p = ((*t).*part)();
    // A block may have nothing for this list. Skipping it avoids a stray comma: parts "a", "" and
    // "b" join as "a,b".
    if (p.empty()) continue;
    if (!elements.empty()) elements.push_back(',');
    elements += p;
  }
  frame.insert(at + empty.size() - 1, elements);
}

}  // namespace

ScanChunkText scan_chunk_text(NodeState& node, uint64_t from, uint64_t limit) {
  PageTexts page(node.texts, BlockForm::Scan, scan_rule(limit));
  quintaros::rpc::ScanChunk head;
  {
    NodeLock lock(node);
    const consensus::Chain& chain = node.inner.chain;
    head.available_from = chain.base_height();
    head.genesis = chain.genesis_hash().to_string();
    head.tip_height = chain.tip_height();
    // Picks the blocks under the same lock as the head's figures. The finishing step may read the
    // chain file and so stays outside this scope.
    page.take(chain, from);
  }
  // A body that cannot be read from the chain file ends the chunk before it.
  auto got = page.finish();
  if (got.error) types::log_event(types::LogLevel::Error, kRuntimeTarget, fmt::format("scan feed: {}", got.error->to_string()));
  const auto texts = std::move(got.texts);
  // Counts the texts obtained, not the blocks picked, so a chunk cut short by a failed read still
  // reports what it holds.
  head.blocks = texts.size();
  head.from = from;
  head.pruned = head.available_from != 0;
  // The last height covered: 3 blocks from 100 end at 102. Without the zero case an empty chunk
  // would name the height before its start.
  head.scanned_to = head.blocks == 0 ? from : from + head.blocks - 1;
  // Both lists of the head are still empty here, which is what fill_list looks for.
  ScanChunkText out{types::to_json_ascending(head), head.blocks, head.scanned_to};
  // "spent" comes after "outputs": filling it first keeps the place of the other.
  fill_list(out.text, "spent", texts, &BlockText::spent);
  fill_list(out.text, "outputs", texts, &BlockText::outputs);
  return out;
}

types::JsonAny scan_feed_snapshot(NodeState& node, uint64_t from, uint64_t limit) {
  auto value = types::JsonAny::parse(scan_chunk_text(node, from, limit).text);
  // Our own writer's text: a parse failure is a broken writer, not a client's fault.
  if (!value) types::fatal("a scan chunk's text is not JSON");
  return std::move(*value);
}

// Covers no blocks and names the same height as start and end, so a subscriber's position does not
// move.
types::JsonAny scan_heartbeat(NodeState& node, uint64_t next) {
  quintaros::rpc::ScanHeartbeat beat{.blocks = 0,
                                     .from = next,
                                     .genesis = std::nullopt,
                                     .heartbeat = true,
                                     .outputs = {},
                                     .scanned_to = next,
                                     .spent = {},
                                     .tip_height = std::nullopt};
  {
    NodeLock lock(node);
    beat.tip_height = node.inner.chain.tip_height();
    beat.genesis = node.inner.chain.genesis_hash().to_string();
  }
  return types::to_json_any(beat);
}

// A value of the wrong kind, such as a negative number or a string, reads as absent and gets the
// default, not an error.
std::pair<uint64_t, uint64_t> scan_params(const types::JsonAny& params) {
  const uint64_t from = rpc::uint_param(params, "from").value_or(0);
  const uint64_t limit = std::clamp<uint64_t>(rpc::uint_param(params, "limit").value_or(kScanDefaultLimit), 1, kScanMaxLimit);
  return {from, limit};
}

std::expected<void, std::string> handle_scan_subscribe(const rpc::RpcReq& req, NodeState& node,
                                                       const LineWriter& write_line, const Shutdown& shutdown,
                                                       const Timings& timings) {
  auto [next, limit] = scan_params(req.params);
  const auto send = [&](const types::JsonAny& result) {
    return write_line(rpc::write_rpc_res(rpc::ok(result.dump(), req.id)));
  };
  std::shared_ptr<TipSignal> signal;
  {
    NodeLock lock(node);
    // Copying the shared pointer keeps the signal alive and lets the waits below do without the
    // node-state lock.
    signal = node.inner.tip_signal;
  }
  for (;;) {
    if (shutdown.requested()) return {};
    const ScanChunkText chunk = scan_chunk_text(node, next, limit);
    if (!write_line(rpc::write_rpc_res_text(chunk.text, req.id))) return std::unexpected(std::string("write failed"));
    // After blocks 100 to 102 the next chunk starts at 103. An empty chunk leaves the position
    // alone, so no height is skipped.
    if (chunk.blocks > 0) next = chunk.scanned_to + 1;

    // Sampled after the chunk is written, not before it is built: a tip change in between
    // wakes nothing, and its blocks wait for the next tip change or the heartbeat. That
    // is the subscription's stated order (a subscriber far behind catches up with
    // "scan_feed"), not a race to close by sampling first.
    std::unique_lock wait(signal->lock);
    const uint64_t sample = signal->counter;
    const auto heartbeat_at = std::chrono::steady_clock::now() + timings.scan_heartbeat;
    // A wakeup alone proves nothing, as it may be spurious or just the end of a slice; each turn
    // checks the stop request, the counter and the deadline again.
    for (;;) {
      if (shutdown.requested()) return {};
      if (signal->counter != sample) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= heartbeat_at) {
        // The heartbeat takes the node-state lock and may block on the socket, so the signal's
        // lock is given up first. After the break the outer loop sends a chunk as well, which
        // picks up blocks that arrived unnoticed.
        wait.unlock();
        if (!send(scan_heartbeat(node, next))) return std::unexpected(std::string("write failed"));
        break;
      }
      // The slice bounds how long a stop request can go unseen, since it need not wake this
      // condition.
      signal->cond.wait_for(wait, std::min<std::chrono::steady_clock::duration>(heartbeat_at - now, timings.scan_wait_slice));
    }
  }
}

}  // namespace quintaros::node
