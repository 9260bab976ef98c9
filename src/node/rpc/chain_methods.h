// The dispatcher's chain-data, mining and submission methods.
//
//   "get_blocks"  {"from", "limit"}  stored blocks, at most 128 and about 1 MiB a page
//   "get_headers" {"from", "limit"}  header summaries, at most 512
//   "scan_feed"   {"from", "limit"}  one scan chunk (scan_feed.h)
//   "mine_one"                       one block for the miner address, searched on the
//                                    calling thread without the lock; a stop ends it
//   "submit_tx"   {"tx"}             admission (admission.h), then the mempool
#pragma once


#include <cstdint>
#include <deque>
#include <vector>
#include <expected>
#include <functional>
#include <string>

#include "consensus/chain.h"
#include "node/limits.h"
#include "node/node_inner.h"
#include "node/rpc/params.h"
#include "rpc/node_results.h"
#include "rpc/rpc_error.h"

namespace quintaros::node::rpc {

inline constexpr uint64_t kBlocksPageBudget = 1'048'576;
inline constexpr uint64_t kHeadersDefaultLimit = 50;
inline constexpr uint64_t kHeadersMaxLimit = 512;

// 2048 + 700 per input + 3400 per output + 900 per kernel.
uint64_t block_page_estimate(const consensus::Block& block);

// The number of stored blocks (the first at height `base`) on the page from `from`: the
// first always, then each next while the page holds fewer than `limit` and the sum of
// the estimates stays within the budget. `from` is at or above `base`.
size_t blocks_page_size(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from, uint64_t limit);
// Copies of that page's blocks.
std::vector<consensus::Block> blocks_page(const std::deque<consensus::Block>& stored, uint64_t base, uint64_t from,
                                          uint64_t limit);

// Each answers its result record (rpc/chain_results.h, rpc/node_results.h) as its text;
// "get_blocks" and "scan_feed" write their pages from the kept texts of stored blocks.
MethodResult method_get_blocks(const types::JsonAny& params, NodeState& node);
MethodResult method_get_headers(const types::JsonAny& params, NodeState& node);
MethodResult method_scan_feed(const types::JsonAny& params, NodeState& node);
MethodResult method_mine_one(const types::JsonAny& params, NodeState& node);
MethodResult method_submit_tx(const types::JsonAny& params, NodeState& node);

struct MineOneHooks {
  // Called with the template just before the search, without the lock (tests raise
  // the difficulty here so that only a stop ends the search).
  std::function<void(consensus::BlockTemplate&)> before_search;
};

// "mine_one" with a given start nonce. Refusals in order: Loading, NotEnabled, "could not
// build a block template" (Failed), Stopping (the stop came during the search: nothing
// applied), the chain's refusal of the block (Refused).
std::expected<quintaros::rpc::MineOneResult, quintaros::rpc::RpcError> mine_block(NodeState& node, uint64_t start_nonce,
                                                                                const MineOneHooks& hooks = {});
// The same as the method answers it: the result's text, or the refusal's text.
std::expected<std::string, std::string> mine_one(NodeState& node, uint64_t start_nonce,
                                                    const MineOneHooks& hooks = {});

}  // namespace quintaros::node::rpc
