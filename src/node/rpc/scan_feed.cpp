#include "node/rpc/scan_feed.h"

#include <algorithm>

#include <fmt/format.h>

#include "consensus/params.h"
#include "node/log_targets.h"
#include "node/rpc/dispatch.h"
#include "types/log.h"
#include "types/bytes.h"
#include "types/json_value.h"

namespace quintaros::node {

namespace {

uint64_t block_estimate(const consensus::Block& b) {
  uint64_t e = kScanInputEstimate * b.body.inputs.size();
  for (const auto& o : b.body.outputs) e += kScanOutputEstimate + 2 * o.payload.size();
  return e;
}

}  // namespace

namespace {

// Adds `b` to the copy unless the limit, the output cap or the budget says the chunk
// is full; false then.
bool add_scan_block(ScanCopy& c, uint64_t& estimate, const consensus::Block& b, uint64_t limit) {
  if (c.blocks >= limit) return false;
  const uint64_t e = block_estimate(b);
  if (c.blocks > 0 && (c.outputs.size() + b.body.outputs.size() > kScanMaxOutputs || estimate + e > kScanBudget)) {
    return false;
  }
  estimate += e;
  for (const auto& in : b.body.inputs) c.spent.push_back(in.commit.bytes);
  for (const auto& o : b.body.outputs) c.outputs.push_back({o, b.header.height, b.header.timestamp_unix});
  c.scanned_to = b.header.height;
  ++c.blocks;
  return true;
}

}  // namespace

ScanCopy copy_scan_blocks(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit) {
  ScanCopy c;
  c.from = from;
  c.scanned_to = from;
  c.base = base;
  if (from >= c.base && limit > 0) {
    uint64_t estimate = 0;
    for (uint64_t i = from - c.base; i < stored.size(); ++i) {
      if (!add_scan_block(c, estimate, stored[i], limit)) break;
    }
  }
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
  for (const auto& s : c.spent) chunk.spent.push_back(to_hex(s));
  return chunk;
}

nlohmann::json scan_chunk_json(const ScanCopy& c) { return types::to_json_value(scan_chunk_of(c)); }

quintaros::rpc::ScanChunk scan_chunk(NodeState& node, uint64_t from, uint64_t limit) {
  ScanCopy copy;
  copy.from = from;
  copy.scanned_to = from;
  // A page of stored blocks at a time, taken under the lock and read after it (older
  // bodies come from the chain file), until the chunk is full. A page whose first block
  // no longer follows the last one read (a reorganisation meanwhile) ends the chunk.
  uint64_t estimate = 0;
  uint64_t next = from;
  std::optional<types::Hash256> last_hash;
  for (bool first = true;; first = false) {
    consensus::StoredRange range;
    {
      std::lock_guard lock(node.lock);
      const consensus::Chain& chain = node.inner.chain;
      if (first) {
        copy.base = chain.base_height();
        copy.tip_height = chain.tip_height();
        copy.genesis = chain.genesis_hash();
        if (from < copy.base || limit == 0) break;
      }
      if (last_hash && chain.hash_at(next - 1) != *last_hash) break;
      range = chain.stored_range(next, std::min<uint64_t>(limit - copy.blocks, consensus::kPageSize));
    }
    if (range.empty()) break;
    auto blocks = range.read();
    if (!blocks) {
      log_event(LogLevel::Error, kRuntimeTarget, fmt::format("scan feed: {}", blocks.error().to_string()));
      break;
    }
    bool full = false;
    for (const auto& b : *blocks) {
      if (!add_scan_block(copy, estimate, b, limit)) {
        full = true;
        break;
      }
      last_hash = b.hash();
      next = b.header.height + 1;
    }
    if (full || copy.blocks >= limit) break;
  }
  return scan_chunk_of(copy);
}

nlohmann::json scan_feed_snapshot(NodeState& node, uint64_t from, uint64_t limit) {
  return types::to_json_value(scan_chunk(node, from, limit));
}

nlohmann::json scan_heartbeat(NodeState& node, uint64_t next) {
  quintaros::rpc::ScanHeartbeat beat{.blocks = 0,
                                     .from = next,
                                     .genesis = std::nullopt,
                                     .heartbeat = true,
                                     .outputs = {},
                                     .scanned_to = next,
                                     .spent = {},
                                     .tip_height = std::nullopt};
  {
    std::lock_guard lock(node.lock);
    beat.tip_height = node.inner.chain.tip_height();
    beat.genesis = node.inner.chain.genesis_hash().to_string();
  }
  return types::to_json_value(beat);
}

std::pair<uint64_t, uint64_t> scan_params(const nlohmann::json& params) {
  const uint64_t from = rpc::uint_param(params, "from").value_or(0);
  const uint64_t limit = std::clamp<uint64_t>(rpc::uint_param(params, "limit").value_or(kScanDefaultLimit), 1, kScanMaxLimit);
  return {from, limit};
}

std::expected<void, std::string> handle_scan_subscribe(const rpc::RpcReq& req, NodeState& node,
                                                       const LineWriter& write_line, const Shutdown& shutdown,
                                                       const Timings& timings) {
  auto [next, limit] = scan_params(req.params);
  const auto send = [&](nlohmann::json result) {
    return write_line(rpc::write_rpc_res(rpc::ok(std::move(result), req.id)));
  };
  std::shared_ptr<TipSignal> signal;
  {
    std::lock_guard lock(node.lock);
    signal = node.inner.tip_signal;
  }
  for (;;) {
    if (shutdown.requested()) return {};
    const quintaros::rpc::ScanChunk chunk = scan_chunk(node, next, limit);
    if (!send(types::to_json_value(chunk))) return std::unexpected(std::string("write failed"));
    if (chunk.blocks > 0) next = chunk.scanned_to + 1;

    std::unique_lock wait(signal->lock);
    const uint64_t sample = signal->counter;
    const auto heartbeat_at = std::chrono::steady_clock::now() + timings.scan_heartbeat;
    for (;;) {
      if (shutdown.requested()) return {};
      if (signal->counter != sample) break;
      const auto now = std::chrono::steady_clock::now();
      if (now >= heartbeat_at) {
        wait.unlock();
        if (!send(scan_heartbeat(node, next))) return std::unexpected(std::string("write failed"));
        break;
      }
      signal->cond.wait_for(wait, std::min<std::chrono::steady_clock::duration>(heartbeat_at - now, timings.scan_wait_slice));
    }
  }
}

}  // namespace quintaros::node
