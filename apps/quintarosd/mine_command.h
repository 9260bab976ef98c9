// quintarosd mine: blocks holding only their coinbase, mined in the foreground onto the
// chain of a data directory, with no peers and no pool.
//
// Every block is saved as soon as it is found and before its line is printed, so a
// killed or interrupted run keeps every block it showed. SIGINT and SIGTERM stop the run
// after the block being mined (a second one ends the process at once). Runs in the main
// thread under the data-directory lock; the nonce search runs on worker threads that end
// within each block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/error.h"
#include "types/network_id.h"

namespace quintaros::quintarosd_app {

// Threads of the nonce search: the online processors but one, at least 1 (1 when the
// count cannot be read), so the machine keeps a processor for everything else.
size_t search_threads();

// Loads (or makes) the chain, checks that it can be saved (the installation id can be
// read or created), loads or creates the miner seed at `miner_seed_path` (already
// resolved against the data directory), prints "miner.......... <address>", then mines
// `blocks` blocks at `clock`'s time paying the miner's address, saving the chain after
// each and then printing its "mined height=.. hash=.. reward=.." line, and prints
// "chain blocks=.. minted=..". With 0 blocks the chain is saved unchanged. Errors: the
// store's, the seed file's or the consensus error of a block, unchanged; after a stop
// signal, the chain line and then "mining stopped by a signal after {} of {} blocks".
std::expected<void, types::Error> mine_command(const storage::ChainStore& store, const types::Clock& clock,
                                        const std::filesystem::path& data_dir, types::NetworkId network,
                                        uint32_t blocks, const std::filesystem::path& miner_seed_path);

}  // namespace quintaros::quintarosd_app
