// The till's own verification of the devnet chain: every block from the genesis to the
// tip the node reports is fetched in pages of at most 128 and applied to a fresh
// `Chain::new_fair(Devnet)` with the full block validation (proof of work, range proofs,
// signatures, roots), and every accepted block's plain outputs are tried with the view
// key. A final "status" and a fetch of the tip block again make sure that the node still
// serves the chain that was replayed.
//
// The node is trusted for delivery only: another network, a node still loading or
// pruned, a lying block or a chain that changes during the run fail the replay, and
// nothing of it is kept. One thread (the UTXO root may use `root_workers` within a call).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/blocks.h"
#include "crypto/keys.h"
#include "wallet/counter_status.h"
#include "quintaros-till/node_rpc.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/error.h"
#include "types/json_any.h"

namespace quintaros::till_app {

inline constexpr uint64_t kMaxReplayTip = 10'000;
inline constexpr uint64_t kPageLimit = 128;

namespace msg {
inline constexpr std::string_view kIdentityMismatch = "Node identity or readiness mismatch";
inline constexpr std::string_view kMissingTip = "Missing tip";
inline constexpr std::string_view kChainTooLong = "Prototype needs an unpruned Devnet chain of at most 10000 blocks";
inline constexpr std::string_view kIncompletePage = "Incomplete chain page";
inline constexpr std::string_view kChainChanged = "Chain changed during scan";
inline constexpr std::string_view kFinalMismatch = "Chain changed or does not match its reported tip; retry";
}  // namespace msg

struct Replayed {
  uint64_t tip = 0;  // the tip height of the first "status"
  std::vector<wallet::counter::Incoming> incoming;
};

// One request to the node: method and parameters to the result or an error. `rpc` over
// the --rpc address in the program; tests may pass anything.
using NodeCall =
    std::function<std::expected<types::JsonAny, types::Error>(std::string_view method, const types::JsonAny& params)>;

// One "get_blocks" page: the blocks from `from`, at most `limit`.
using PageCall = std::function<std::expected<std::vector<consensus::Block>, types::Error>(uint64_t from, uint64_t limit)>;
// Pages through `node` ("get_blocks" and read_page).
PageCall pages_of(NodeCall node);

// The plain outputs of `block` that pay the view key, in body order, each with the
// block's height and time. Coinbase outputs are not looked at.
std::vector<wallet::counter::Incoming> receive_scan(const crypto::ViewKey& key, const consensus::Block& block);

// The replay. Errors: the node call's, the page reader's, the messages above and the
// consensus error of a block that fails validation, unchanged.
std::expected<Replayed, types::Error> replay(const NodeCall& node, const PageCall& pages, const crypto::ViewKey& key,
                                      const types::Clock& clock, unsigned root_workers = 1);
// The same with the pages through `node`.
std::expected<Replayed, types::Error> replay(const NodeCall& node, const crypto::ViewKey& key, const types::Clock& clock,
                                      unsigned root_workers = 1);

}  // namespace quintaros::till_app
