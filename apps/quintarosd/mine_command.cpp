#include "quintarosd/mine_command.h"

#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "quintarosd/miner_key.h"
#include "storage/chain_store.h"
#include "storage/file_ops.h"
#include "types/amount.h"
#include "types/processors.h"

namespace quintaros::quintarosd {

size_t search_threads() { return types::worker_count(); }

std::expected<void, Error> mine_command(const std::filesystem::path& data_dir, types::NetworkId network,
                                        uint32_t blocks, const std::filesystem::path& miner_seed_path) {
  const storage::ChainStore store;
  // The chain first: a directory that cannot be loaded gets no seed file.
  auto chain = store.load_or_new(data_dir, network);
  if (!chain) return std::unexpected(Error::from(chain.error()));

  std::optional<crypto::Address> miner;
  {
    auto keys = load_or_create_miner(miner_seed_path);
    if (!keys) return std::unexpected(keys.error());
    miner = keys->address();
  }  // the secret keys are wiped here; mining needs only the address
  fmt::print("miner.......... {}\n", miner->encode());

  const size_t threads = search_threads();
  for (uint32_t i = 0; i < blocks; ++i) {
    auto block = chain->mine_block(*miner, storage::now_unix(), threads, crypto::pow::never_stop);
    if (!block) return std::unexpected(Error::from(block.error()));
    fmt::print("mined height={} hash={} reward={}\n", block->header.height, block->hash(),
               types::Amount{block->header.reward_darks});
    std::fflush(stdout);  // one line per block as it is found, also through a pipe
  }

  if (auto saved = store.save(data_dir, *chain); !saved) return std::unexpected(Error::from(saved.error()));
  fmt::print("chain blocks={} minted={}\n", chain->block_count(), types::Amount{chain->ledger().minted});
  return {};
}

}  // namespace quintaros::quintarosd
