/*
 * Answers the requests for blocks, headers and scan chunks, mines single blocks and admits
 * transactions. The readers pick their range under the node-state lock and do the longer work of
 * reading or joining texts after releasing it. Mining locks to build a template, searches
 * unlocked, then locks again to apply the block, so the chain may have changed in between. Both
 * mining entries go through mine_block and differ in the start nonce and in how much of a refusal
 * they keep.
 */
#include "node/rpc/chain_methods.h"

#include <algorithm>

#include <fmt/format.h>

#include "consensus/params.h"
#include "crypto/pow.h"
#include "node/admission.h"
#include "node/block_texts.h"
#include "node/peers/relay_decision.h"
#include "node/rpc/scan_feed.h"
#include "rpc/chain_results.h"
#include "types/amount.h"
#include "types/json_value.h"

namespace quintaros::node::rpc {

namespace {

namespace results = quintaros::rpc;
using results::RpcError;

// Holds the lock for this one read, so the answer can be out of date once it returns; callers use
// it to refuse early.
bool is_loading(NodeState& node) {
  NodeLock lock(node);
  return node.inner.loading;
}

}  // namespace

uint64_t block_page_estimate(const consensus::Block& b) { return page_estimate(shape_of(b)); }

namespace {

// Shared by blocks_page_size and method_get_blocks, so that both cut pages by the same limit,
// budget and estimate.
PageRule blocks_page_rule(uint64_t limit) { return PageRule{limit, kBlocksPageBudget, &page_estimate}; }

}  // namespace

size_t blocks_page_size(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit) {
  const PageRule rule = blocks_page_rule(limit);
  PageFill fill(rule);
  // Turns a height into an index: with base 100, height 103 is index 3. A height below the base
  // would wrap, hence the precondition.
  uint64_t i = from - base;
  while (i < stored.size() && fill.take(shape_of(stored[i]))) ++i;
  return fill.blocks();
}

std::vector<consensus::Block> blocks_page(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from,
                                          uint64_t limit) {
  // Clamped so that a height past the end gives the end iterator: with 10 blocks from base 100,
  // height 250 yields an empty page.
  const auto first = stored.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from - base, stored.size()));
  return {first, first + static_cast<std::ptrdiff_t>(blocks_page_size(stored, base, from, limit))};
}

MethodResult method_get_blocks(const types::JsonAny& params, NodeState& node) {
  const uint64_t from = uint_param(params, "from").value_or(0);
  // A larger limit is cut to the page size, not refused.
  const uint64_t limit = std::min(uint_param(params, "limit").value_or(kBlockPage), kBlockPage);
  PageTexts page(node.texts, BlockForm::Rpc, blocks_page_rule(limit));
  {
    NodeLock lock(node);
    const consensus::Chain& chain = node.inner.chain;
    const uint64_t base = chain.base_height();
    // Tested in the same hold of the lock that takes the page, so the base cannot move between the
    // two.
    if (from < base) return std::unexpected(RpcError::pruned(base));
    page.take(chain, from);
  }
  const auto got = page.finish();
  if (got.error) return std::unexpected(RpcError::failed(got.error->to_string()));
  const auto& texts = got.texts;
  // Two brackets and one byte per text for commas. Three texts reserve 5 bytes beside their own
  // although 4 are used, so the appends below need no further allocation.
  size_t bytes = 2 + texts.size();
  for (const auto& t : texts) bytes += t->text.size();
  std::string out;
  out.reserve(bytes);
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += texts[i]->text;
  }
  out.push_back(']');
  return out;
}

MethodResult method_get_headers(const types::JsonAny& params, NodeState& node) {
  results::HeadersResult r;
  consensus::StoredRange range;
  {
    NodeLock lock(node);
    const consensus::Chain& chain = node.inner.chain;
    const uint64_t tip = chain.tip_height().value_or(0);
    // Out-of-range limits are pulled in: 0 becomes 1, and 9999 becomes 512.
    const uint64_t limit =
        std::clamp<uint64_t>(uint_param(params, "limit").value_or(kHeadersDefaultLimit), 1, kHeadersMaxLimit);
    // Without a start the newest headers are answered: tip 199 and limit 50 start at 150, ending
    // with the tip. On a chain shorter than the limit the start is 0, which also avoids an
    // unsigned wrap.
    const uint64_t from = uint_param(params, "from").value_or(tip + 1 >= limit ? tip + 1 - limit : 0);
    const uint64_t base = chain.base_height();
    // A start below the base is raised to it, where method_get_blocks refuses; the result's pruned
    // flag and first height tell the client.
    const uint64_t start = std::max(from, base);
    r = results::HeadersResult{.first_height = base, .headers = {}, .pruned = base != 0, .tip_height = tip};
    range = chain.stored_range(start, limit);
    // With no stored range to read, the summaries come from the headers the chain holds and are
    // made before the lock is released.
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
  return types::to_json_dump(r);
}

MethodResult method_scan_feed(const types::JsonAny& params, NodeState& node) {
  if (is_loading(node)) return std::unexpected(RpcError::loading());
  const auto [from, limit] = scan_params(params);
  return scan_chunk_text(node, from, limit).text;
}

std::expected<results::MineOneResult, RpcError> mine_block(NodeState& node, uint64_t start_nonce,
                                                          const MineOneHooks& hooks) {
  std::optional<consensus::BlockTemplate> tmpl;
  std::shared_ptr<Shutdown> shutdown;
  {
    NodeLock lock(node);
    NodeInner& inner = node.inner;
    if (inner.loading) return std::unexpected(RpcError::loading());
    if (!inner.miner_address) return std::unexpected(RpcError::mining_not_enabled());
    auto built = inner.chain.build_template_filtering(*inner.miner_address, inner.mempool.select_for_block(), inner.now());
    if (built) {
      // The ids handed back beside the template leave the pool in the same hold of the lock that
      // selected from it.
      inner.mempool.drop_ids(built->second);
      tmpl = std::move(built->first);
    }
    // A shared copy, so the search can poll for the stop without the node-state lock.
    shutdown = inner.shutdown;
  }
  if (!tmpl) return std::unexpected(RpcError::no_template());
  crypto::pow::PowParams params;
  {
    NodeLock lock(node);
    params = consensus::pow_params(node.inner.chain.network());
  }

  // Must run before the block is moved out and the preimage taken, or a difficulty changed by the
  // hook would not reach the search.
  if (hooks.before_search) hooks.before_search(*tmpl);
  consensus::Block block = std::move(tmpl->block);
  const auto preimage = block.header.pow_preimage();
  // One thread, the caller's; the node's stop ends the search so that shutdown keeps
  // its deadline even where one search takes minutes.
  const auto found = crypto::pow::mine_counted(preimage.bytes, block.header.difficulty, start_nonce, params,
                                               [&] { return shutdown->requested(); });
  // The stop wins even over a nonce already found, so that block is dropped.
  if (!found || shutdown->requested()) return std::unexpected(RpcError::shutting_down());
  block.header.nonce = found->nonce;

  NodeLock lock(node);
  NodeInner& inner = node.inner;
  // Asked again because the stop may have come while this thread waited for the lock.
  if (shutdown->requested()) return std::unexpected(RpcError::shutting_down());
  // The chain may have moved during the search, so a block that no longer fits is refused here,
  // before any tip is adopted.
  if (auto applied = inner.chain.apply_block_inner(block, inner.now(), std::nullopt); !applied)
    return std::unexpected(RpcError::refused(applied.error().to_string()));
  results::MineOneResult result{.difficulty = block.header.difficulty,
                                .hash = block.hash().to_string(),
                                .height = block.header.height,
                                .reward = types::Amount{block.header.reward_darks}.to_string()};
  // A block made on request is not one of the runtime's own tip changes: it raises no
  // tip signal (scan subscriptions see it after their next heartbeat) and is not among
  // the miner's found blocks. A failed save is not the client's error; the persist
  // thread retries it. The reply waits for the save to end.
  const uint64_t ticket =
      inner.adopt_tip(TipChange{.applied = std::span(&block, 1), .raise_tip_signal = false, .announce = &block});
  const auto saves = inner.saves;
  // A save round needs this lock to copy the chain; waiting for the ticket with it held would
  // block the very save being waited for.
  lock.unlock();
  saves->wait(ticket);
  return result;
}

std::expected<std::string, std::string> mine_one(NodeState& node, uint64_t start_nonce, const MineOneHooks& hooks) {
  auto mined = mine_block(node, start_nonce, hooks);
  if (!mined) return std::unexpected(std::move(mined.error().text));
  return types::to_json_dump(*mined);
}

MethodResult method_mine_one(const types::JsonAny&, NodeState& node) {
  // Each request draws its own start nonce, and the error is passed on whole so its kind reaches
  // the dispatcher.
  auto mined = mine_block(node, secure_draw());
  if (!mined) return std::unexpected(std::move(mined.error()));
  return types::to_json_dump(*mined);
}

// Every refusal of admission is Refused here, a full pool's too.
MethodResult method_submit_tx(const types::JsonAny& params, NodeState& node) {
  // Comes before decoding, so during a load even a malformed transaction is answered with the
  // loading error.
  if (is_loading(node)) return std::unexpected(RpcError::loading());
  auto tx = types::from_json_any<ledger::tx::Transaction>(param(params, "tx"));
  if (!tx) return std::unexpected(RpcError::tx_decode(tx.error().to_string()));

  auto submitted = admit_and_insert(node, *tx, TxOrigin{});
  if (!submitted) return std::unexpected(RpcError::refused(std::move(submitted.error().text)));
  return types::to_json_dump(results::SubmitTxResult{.accepted = true, .txid = std::move(submitted->txid)});
}

}  // namespace quintaros::node::rpc
