/*
 * Serves the RPC calls that read blocks and headers, pass on the scan feed, mine one block and
 * take in a transaction. Block bodies are copied under the node-state lock and turned into JSON
 * after its release, while header summaries are built with it held. Mining drops the lock for its
 * nonce search and tests for a stop again once it is retaken. A transaction enters its first
 * admission stage without the lock and its second with it. Failures return as text for the caller.
 */
#include "node/rpc_chain_methods.h"

#include <algorithm>

#include <fmt/format.h>

#include "consensus/params.h"
#include "crypto/pow.h"
#include "node/admission.h"
#include "node/relay_decision.h"
#include "node/rpc_dispatch.h"
#include "node/scan_feed.h"
#include "types/amount.h"
#include "types/json_value.h"

namespace quintaros::node::rpc {

namespace {

constexpr std::string_view kLoading = "chain is still loading from disk";
constexpr std::string_view kShuttingDown = "node is shutting down";

// Takes and releases the lock by itself, so the answer is a moment's view; callers ask before they
// lock for their own work.
bool is_loading(NodeState& node) {
  std::lock_guard lock(node.lock);
  return node.inner.loading;
}

// Needs a whole block, since three of the counts come from its body. The reward goes out as a raw
// number here, while mine_one sends it as formatted text.
nlohmann::json long_summary(const consensus::Block& b) {
  const auto& h = b.header;
  return {{"difficulty", h.difficulty},
          {"hash", b.hash().to_string()},
          {"height", h.height},
          {"inputs", b.body.inputs.size()},
          {"kernels", b.body.kernels.size()},
          {"outputs", b.body.outputs.size()},
          {"prev_hash", h.prev_hash.to_string()},
          {"reward", h.reward_darks},
          {"time", h.timestamp_unix},
          {"utxo_root", to_hex(h.utxo_root)}};
}

nlohmann::json short_summary(const consensus::CompactHeader& c) {
  return {{"difficulty", c.difficulty},
          {"hash", c.hash.to_string()},
          {"height", c.height},
          {"prev_hash", c.prev_hash.to_string()},
          {"time", c.timestamp}};
}

}  // namespace

// A weight from the body's counts alone, so nothing is serialized under the lock: one input, two
// outputs and one kernel give 2048 + 700 + 6800 + 900 = 10448.
uint64_t block_page_estimate(const consensus::Block& b) {
  return 2048 + 700 * b.body.inputs.size() + 3400 * b.body.outputs.size() + 900 * b.body.kernels.size();
}

// Requires `from` >= `base`, because the index is their unsigned difference: base 100 and from 103
// start at stored[3]. A start past the last block gives an empty page.
std::vector<consensus::Block> blocks_page(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from,
                                          uint64_t limit) {
  std::vector<consensus::Block> page;
  uint64_t estimate = 0;
  for (uint64_t i = from - base; i < stored.size() && page.size() < limit; ++i) {
    const uint64_t e = block_page_estimate(stored[i]);
    // The first block is taken even when it alone exceeds the budget; otherwise a large block
    // would yield an empty page and a caller could not page past it.
    if (!page.empty() && estimate + e > kBlocksPageBudget) break;
    estimate += e;
    page.push_back(stored[i]);
  }
  return page;
}

std::expected<nlohmann::json, std::string> method_get_blocks(const nlohmann::json& params, NodeState& node) {
  const uint64_t from = uint_param(params, "from").value_or(0);
  const uint64_t limit = std::min(uint_param(params, "limit").value_or(kBlocksPageLimit), kBlocksPageLimit);
  std::vector<consensus::Block> page;
  {
    std::lock_guard lock(node.lock);
    const consensus::Chain& chain = node.inner.chain;
    const uint64_t base = chain.base_height();
    // Must precede blocks_page, whose subtraction would wrap. On a pruned node a call without
    // "from" is refused too, as the default is 0.
    if (from < base) return std::unexpected(fmt::format("this node is pruned; bodies start at height {}", base));
    page = blocks_page(chain.blocks(), base, from, limit);
  }
  nlohmann::json out = nlohmann::json::array();
  for (const auto& b : page) out.push_back(types::to_json_value(b));
  return out;
}

std::expected<nlohmann::json, std::string> method_get_headers(const nlohmann::json& params, NodeState& node) {
  std::lock_guard lock(node.lock);
  const consensus::Chain& chain = node.inner.chain;
  const uint64_t tip = chain.tip_height().value_or(0);
  // A limit of 0 is raised to 1 here, whereas method_get_blocks answers it with an empty array.
  const uint64_t limit = std::clamp<uint64_t>(uint_param(params, "limit").value_or(kHeadersDefaultLimit), 1, kHeadersMaxLimit);
  // Without "from" the window ends at the tip: tip 99 and limit 20 start at 80. A chain shorter
  // than the limit starts at 0 instead of wrapping.
  const uint64_t from = uint_param(params, "from").value_or(tip + 1 >= limit ? tip + 1 - limit : 0);
  const uint64_t base = chain.base_height();
  // A start below the base is moved up to it, not refused as in method_get_blocks.
  const uint64_t start = std::max(from, base);
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& b : chain.blocks_from(start, limit)) headers.push_back(long_summary(b));
  // Used only when no full block came back, so one reply never mixes the two summary shapes.
  if (headers.empty()) {
    for (const auto& c : chain.headers()) {
      if (headers.size() >= limit) break;
      if (c.height >= start) headers.push_back(short_summary(c));
    }
  }
  return nlohmann::json{{"first_height", base}, {"headers", std::move(headers)}, {"pruned", base != 0}, {"tip_height", tip}};
}

std::expected<nlohmann::json, std::string> method_scan_feed(const nlohmann::json& params, NodeState& node) {
  if (is_loading(node)) return std::unexpected(std::string(kLoading));
  const auto [from, limit] = scan_params(params);
  return scan_feed_snapshot(node, from, limit);
}

std::expected<nlohmann::json, std::string> mine_one(NodeState& node, uint64_t start_nonce, const MineOneHooks& hooks) {
  std::optional<consensus::BlockTemplate> tmpl;
  std::shared_ptr<Shutdown> shutdown;
  {
    std::lock_guard lock(node.lock);
    NodeInner& inner = node.inner;
    if (inner.loading) return std::unexpected(std::string(kLoading));
    if (!inner.miner_address) return std::unexpected(std::string("mining not enabled on this node"));
    // The builder also returns ids to discard; they leave the mempool at once, so the next
    // selection does not offer them again.
    auto built = inner.chain.build_template_filtering(*inner.miner_address, inner.mempool.select_for_block(), inner.now());
    if (built) {
      inner.mempool.drop_ids(built->second);
      tmpl = std::move(built->first);
    }
    // Copied out so that the search can poll the stop without reading NodeInner unlocked.
    shutdown = inner.shutdown;
  }
  if (!tmpl) return std::unexpected(std::string("could not build a block template"));
  crypto::pow::PowParams params;
  {
    std::lock_guard lock(node.lock);
    params = consensus::pow_params(node.inner.chain.network());
  }

  // Runs without the lock, and before the block is moved out of the template.
  if (hooks.before_search) hooks.before_search(*tmpl);
  consensus::Block block = std::move(tmpl->block);
  const auto preimage = block.header.pow_preimage();
  // One thread, the caller's; the node's stop ends the search so that shutdown keeps
  // its deadline even where one search takes minutes.
  const auto found = crypto::pow::mine_counted(preimage.bytes, block.header.difficulty, start_nonce, params,
                                               [&] { return shutdown->requested(); });
  if (!found || shutdown->requested()) return std::unexpected(std::string(kShuttingDown));
  block.header.nonce = found->nonce;

  std::lock_guard lock(node.lock);
  NodeInner& inner = node.inner;
  // The stop may have come while this thread waited for the lock; no block is applied after it.
  if (shutdown->requested()) return std::unexpected(std::string(kShuttingDown));
  // The chain may have changed during the search, so the block can still be refused here. The
  // mempool is touched only after success, which keeps the transactions of a refused block.
  if (auto applied = inner.chain.apply_block_inner(block, inner.now(), std::nullopt); !applied)
    return std::unexpected(applied.error().to_string());
  inner.mempool.remove_included(block.body);
  // A failed save is retried by the persist thread.
  if (!inner.loading) (void)inner.persist();
  nlohmann::json result = {{"difficulty", block.header.difficulty},
                           {"hash", block.hash().to_string()},
                           {"height", block.header.height},
                           {"reward", types::Amount{block.header.reward_darks}.to_string()}};
  inner.announce_block(block);
  return result;
}

std::expected<nlohmann::json, std::string> method_mine_one(const nlohmann::json&, NodeState& node) {
  return mine_one(node, secure_draw());
}

std::expected<nlohmann::json, std::string> method_submit_tx(const nlohmann::json& params, NodeState& node) {
  if (is_loading(node)) return std::unexpected(std::string(kLoading));
  static const nlohmann::json kNull = nullptr;
  // A missing "tx" or params that are no object reach the decoder as null, so the refusal comes
  // from one place.
  const nlohmann::json* value = &kNull;
  if (params.is_object()) {
    if (const auto it = params.find("tx"); it != params.end()) value = &*it;
  }
  auto tx = types::from_json_value<ledger::tx::Transaction>(*value);
  if (!tx) return std::unexpected(fmt::format("tx decode: {}", tx.error().to_string()));

  auto first = admit_tx(node, *tx);
  if (!first) return std::unexpected(std::move(first.error()));
  std::string txid = tx->txid().to_string();
  // Only a CheckedTx needs the second stage; any other result is answered as accepted with the
  // txid computed above, and nothing is relayed from here.
  if (const auto* checked = std::get_if<CheckedTx>(&*first)) {
    std::unique_lock lock(node.lock);
    // Both calls run under one hold of the lock, so the state finish_admission judged is the state
    // the transaction enters.
    if (auto second = finish_admission(node.inner, *tx, *checked); !second) return std::unexpected(std::move(second.error()));
    auto submitted = submit_checked_tx(node.inner, std::move(*tx));
    // Let go before the relay, so that sending does not hold up other users of the node state.
    lock.unlock();
    if (!submitted) return std::unexpected(std::move(submitted.error()));
    txid = std::move(submitted->txid);
    send_tx_relay(std::move(submitted->relay));
  }
  return nlohmann::json{{"accepted", true}, {"txid", std::move(txid)}};
}

}  // namespace quintaros::node::rpc
