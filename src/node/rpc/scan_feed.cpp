#include "node/rpc/scan_feed.h"

#include <algorithm>

#include "node/rpc/params.h"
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

ScanCopy copy_scan_blocks(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit) {
  ScanCopy c;
  c.from = from;
  c.scanned_to = from;
  c.base = base;
  if (from >= c.base && limit > 0) {
    uint64_t estimate = 0;
    for (uint64_t i = from - c.base; i < stored.size() && c.blocks < limit; ++i) {
      const consensus::Block& b = stored[i];
      const uint64_t e = block_estimate(b);
      if (c.blocks > 0 && (c.outputs.size() + b.body.outputs.size() > kScanMaxOutputs || estimate + e > kScanBudget)) break;
      estimate += e;
      for (const auto& in : b.body.inputs) c.spent.push_back(in.commit.bytes);
      for (const auto& o : b.body.outputs) c.outputs.push_back({o, b.header.height, b.header.timestamp_unix});
      c.scanned_to = b.header.height;
      ++c.blocks;
    }
  }
  return c;
}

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
  for (const auto& s : c.spent) chunk.spent.push_back(to_hex(s));
  return chunk;
}

nlohmann::json scan_chunk_json(const ScanCopy& c) { return types::to_json_value(scan_chunk_of(c)); }

quintaros::rpc::ScanChunk scan_chunk(NodeState& node, uint64_t from, uint64_t limit) {
  ScanCopy copy;
  {
    NodeLock lock(node);
    copy = copy_scan_chunk(node.inner.chain, from, limit);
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
    NodeLock lock(node);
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
    NodeLock lock(node);
    signal = node.inner.tip_signal;
  }
  for (;;) {
    if (shutdown.requested()) return {};
    const quintaros::rpc::ScanChunk chunk = scan_chunk(node, next, limit);
    if (!send(types::to_json_value(chunk))) return std::unexpected(std::string("write failed"));
    if (chunk.blocks > 0) next = chunk.scanned_to + 1;

    // Sampled after the chunk is written, not before it is built: a tip change in between
    // wakes nothing, and its blocks wait for the next tip change or the heartbeat. That
    // is the subscription's stated order (a subscriber far behind catches up with
    // "scan_feed"), not a race to close by sampling first.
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
