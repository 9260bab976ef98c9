// quintarosd mine: blocks holding only their coinbase, mined in the foreground onto the
// chain of a data directory, with no peers and no pool.
//
// The chain stays in memory until the last block and is saved once, so an error or an
// interruption leaves the directory as it was (apart from a miner seed file that may have
// been created). Runs in the main thread under the data-directory lock; the nonce search
// runs on worker threads that end within each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd {

// Threads of the nonce search: the online processors but one, at least 1 (1 when the
// count cannot be read), so the machine keeps a processor for everything else.
size_t search_threads();

// Loads (or makes) the chain, loads or creates the miner seed at `miner_seed_path` (already
// resolved against the data directory), prints "miner.......... <address>", mines `blocks`
// blocks paying the miner's address with a "mined height=.. hash=.. reward=.." line each,
// saves the chain and prints "chain blocks=.. minted=..". Errors: the store's, the seed
// file's or the consensus error of a block, unchanged.
std::expected<void, Error> mine_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                        uint32_t blocks, const std::filesystem::path& miner_seed_path);

}  // namespace quintaros::quintarosd
