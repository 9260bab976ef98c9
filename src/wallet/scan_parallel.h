// The receive test over every output of a run of blocks, spread over worker threads.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "crypto/keys.h"
#include "crypto/stealth.h"
#include "wallet/wallet.h"

namespace quintaros::consensus {
struct Block;
}

namespace quintaros::wallet {

// One finding per output of the run, in run order (block by block, output by output):
// the opening when the output is this wallet's and not in `known`, else none. Uses up to
// `thread_limit` threads (at least one), all joined before it returns; the result does
// not depend on the count.
std::vector<std::optional<crypto::stealth::ScannedOutput>> receive_all(const crypto::WalletKeys& keys,
                                                                       std::span<const consensus::Block> blocks,
                                                                       const std::set<Commitment>& known,
                                                                       size_t thread_limit);

// Wallet::scan_blocks_inner with the receive test on up to `thread_limit` threads.
Result<uint32_t> scan_blocks_with(Wallet& wallet, std::span<const consensus::Block> blocks, size_t thread_limit);

}  // namespace quintaros::wallet
