#include "node/rpc/chain_methods.h"

#include <algorithm>

#include <fmt/format.h>

#include "consensus/params.h"
#include "crypto/pow.h"
#include "node/admission.h"
#include "node/peers/relay_decision.h"
#include "node/rpc/dispatch.h"
#include "node/rpc/scan_feed.h"
#include "rpc/chain_results.h"
#include "types/amount.h"
#include "types/json_value.h"

namespace quintaros::node::rpc {

namespace {

namespace results = quintaros::rpc;
using results::RpcError;

bool is_loading(NodeState& node) {
  std::lock_guard lock(node.lock);
  return node.inner.loading;
}

}  // namespace

uint64_t block_page_estimate(const consensus::Block& b) {
  return 2048 + 700 * b.body.inputs.size() + 3400 * b.body.outputs.size() + 900 * b.body.kernels.size();
}

std::vector<consensus::Block> blocks_page(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from,
                                          uint64_t limit) {
  std::vector<consensus::Block> page;
  uint64_t estimate = 0;
  for (uint64_t i = from - base; i < stored.size() && page.size() < limit; ++i) {
    const uint64_t e = block_page_estimate(stored[i]);
    if (!page.empty() && estimate + e > kBlocksPageBudget) break;
    estimate += e;
    page.push_back(stored[i]);
  }
  return page;
}

MethodResult method_get_blocks(const nlohmann::json& params, NodeState& node) {
  const uint64_t from = uint_param(params, "from").value_or(0);
  const uint64_t limit = std::min(uint_param(params, "limit").value_or(kBlocksPageLimit), kBlocksPageLimit);
  results::BlocksPage page;
  // Older bodies are read from the chain file after the lock is released.
  consensus::StoredRange range;
  {
    std::lock_guard lock(node.lock);
    const consensus::Chain& chain = node.inner.chain;
    const uint64_t base = chain.base_height();
    if (from < base) return std::unexpected(RpcError::pruned(base));
    range = chain.stored_range(from, limit);
  }
  auto blocks = range.read();
  if (!blocks) return std::unexpected(RpcError::failed(blocks.error().to_string()));
  const std::deque<consensus::Block> stored(std::make_move_iterator(blocks->begin()),
                                            std::make_move_iterator(blocks->end()));
  page = blocks_page(stored, from, from, limit);
  return types::to_json_value(page);
}

MethodResult method_get_headers(const nlohmann::json& params, NodeState& node) {
  results::HeadersResult r;
  consensus::StoredRange range;
  {
    std::lock_guard lock(node.lock);
    const consensus::Chain& chain = node.inner.chain;
    const uint64_t tip = chain.tip_height().value_or(0);
    const uint64_t limit =
        std::clamp<uint64_t>(uint_param(params, "limit").value_or(kHeadersDefaultLimit), 1, kHeadersMaxLimit);
    const uint64_t from = uint_param(params, "from").value_or(tip + 1 >= limit ? tip + 1 - limit : 0);
    const uint64_t base = chain.base_height();
    const uint64_t start = std::max(from, base);
    r = results::HeadersResult{.first_height = base, .headers = {}, .pruned = base != 0, .tip_height = tip};
    range = chain.stored_range(start, limit);
    if (range.empty()) {
      for (const auto& c : chain.headers()) {
        if (r.headers.size() >= limit) break;
        if (c.height >= start) r.headers.push_back(results::HeaderSummary::of(c));
      }
    }
  }
  // The full headers of older blocks come with their bodies, read without the lock.
  if (!range.empty()) {
    auto blocks = range.read();
    if (!blocks) return std::unexpected(RpcError::failed(blocks.error().to_string()));
    for (const auto& b : *blocks) r.headers.push_back(results::HeaderSummary::of(b));
  }
  return types::to_json_value(r);
}

MethodResult method_scan_feed(const nlohmann::json& params, NodeState& node) {
  if (is_loading(node)) return std::unexpected(RpcError::loading());
  const auto [from, limit] = scan_params(params);
  return types::to_json_value(scan_chunk(node, from, limit));
}

std::expected<results::MineOneResult, RpcError> mine_block(NodeState& node, uint64_t start_nonce,
                                                          const MineOneHooks& hooks) {
  std::optional<consensus::BlockTemplate> tmpl;
  std::shared_ptr<Shutdown> shutdown;
  {
    std::lock_guard lock(node.lock);
    NodeInner& inner = node.inner;
    if (inner.loading) return std::unexpected(RpcError::loading());
    if (!inner.miner_address) return std::unexpected(RpcError::mining_not_enabled());
    auto built = inner.chain.build_template_filtering(*inner.miner_address, inner.mempool.select_for_block(), inner.now());
    if (built) {
      inner.mempool.drop_ids(built->second);
      tmpl = std::move(built->first);
    }
    shutdown = inner.shutdown;
  }
  if (!tmpl) return std::unexpected(RpcError::no_template());
  crypto::pow::PowParams params;
  {
    std::lock_guard lock(node.lock);
    params = consensus::pow_params(node.inner.chain.network());
  }

  if (hooks.before_search) hooks.before_search(*tmpl);
  consensus::Block block = std::move(tmpl->block);
  const auto preimage = block.header.pow_preimage();
  // One thread, the caller's; the node's stop ends the search so that shutdown keeps
  // its deadline even where one search takes minutes.
  const auto found = crypto::pow::mine_counted(preimage.bytes, block.header.difficulty, start_nonce, params,
                                               [&] { return shutdown->requested(); });
  if (!found || shutdown->requested()) return std::unexpected(RpcError::shutting_down());
  block.header.nonce = found->nonce;

  std::lock_guard lock(node.lock);
  NodeInner& inner = node.inner;
  if (shutdown->requested()) return std::unexpected(RpcError::shutting_down());
  if (auto applied = inner.chain.apply_block_inner(block, inner.now(), std::nullopt); !applied)
    return std::unexpected(RpcError::refused(applied.error().to_string()));
  results::MineOneResult result{.difficulty = block.header.difficulty,
                                .hash = block.hash().to_string(),
                                .height = block.header.height,
                                .reward = types::Amount{block.header.reward_darks}.to_string()};
  // A block made on request is not one of the runtime's own tip changes: it raises no
  // tip signal (scan subscriptions see it after their next heartbeat) and is not among
  // the miner's found blocks. A failed save is not the client's error; the persist
  // thread retries it.
  inner.adopt_tip(TipChange{.applied = std::span(&block, 1), .raise_tip_signal = false, .announce = &block});
  return result;
}

std::expected<nlohmann::json, std::string> mine_one(NodeState& node, uint64_t start_nonce, const MineOneHooks& hooks) {
  auto mined = mine_block(node, start_nonce, hooks);
  if (!mined) return std::unexpected(std::move(mined.error().text));
  return types::to_json_value(*mined);
}

MethodResult method_mine_one(const nlohmann::json&, NodeState& node) {
  auto mined = mine_block(node, secure_draw());
  if (!mined) return std::unexpected(std::move(mined.error()));
  return types::to_json_value(*mined);
}

// Admission answers its refusals as text, so all are Refused here (a full pool's too).
MethodResult method_submit_tx(const nlohmann::json& params, NodeState& node) {
  if (is_loading(node)) return std::unexpected(RpcError::loading());
  static const nlohmann::json kNull = nullptr;
  const nlohmann::json* value = &kNull;
  if (params.is_object()) {
    if (const auto it = params.find("tx"); it != params.end()) value = &*it;
  }
  auto tx = types::from_json_value<ledger::tx::Transaction>(*value);
  if (!tx) return std::unexpected(RpcError::tx_decode(tx.error().to_string()));

  auto first = admit_tx(node, *tx);
  if (!first) return std::unexpected(RpcError::refused(std::move(first.error())));
  std::string txid = tx->txid().to_string();
  if (const auto* checked = std::get_if<CheckedTx>(&*first)) {
    std::unique_lock lock(node.lock);
    if (auto second = finish_admission(node.inner, *tx, *checked); !second)
      return std::unexpected(RpcError::refused(std::move(second.error())));
    auto submitted = submit_checked_tx(node.inner, std::move(*tx));
    lock.unlock();
    if (!submitted) return std::unexpected(RpcError::refused(std::move(submitted.error())));
    txid = std::move(submitted->txid);
    send_tx_relay(std::move(submitted->relay));
  }
  return types::to_json_value(results::SubmitTxResult{.accepted = true, .txid = std::move(txid)});
}

}  // namespace quintaros::node::rpc
