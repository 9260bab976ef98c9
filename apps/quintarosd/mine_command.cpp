#include "quintarosd/mine_command.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>

#include "quintarosd/miner_key.h"
#include "types/amount.h"
#include "types/processors.h"

namespace quintaros::quintarosd_app {

namespace {

volatile sig_atomic_t stop_signal = 0;

extern "C" void on_stop_signal(int sig) {
  stop_signal = sig;
  // A second signal ends the process at once, as if no handler were installed.
  ::signal(sig, SIG_DFL);
}

// SIGINT and SIGTERM ask the loop to stop after the block being mined; the previous
// handlers come back when mining ends.
class StopSignals {
 public:
  StopSignals() {
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  bool requested() const { return stop_signal != 0; }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

}  // namespace

size_t search_threads() { return types::worker_count(); }

std::expected<void, types::Error> mine_command(const storage::ChainStore& store, const types::Clock& clock,
                                        const std::filesystem::path& data_dir, types::NetworkId network,
                                        uint32_t blocks, const std::filesystem::path& miner_seed_path) {
  // The chain first: a directory that cannot be loaded gets no seed file.
  auto chain = store.load_or_new(data_dir, network);
  if (!chain) return std::unexpected(types::Error::from(chain.error()));
  // Every block is saved as it is found, so what a save needs is checked before the first.
  if (auto ready = store.prepare_save(data_dir); !ready) return std::unexpected(types::Error::from(ready.error()));

  std::optional<crypto::Address> miner;
  {
    auto keys = load_or_create_miner(store.env(), miner_seed_path);
    if (!keys) return std::unexpected(keys.error());
    miner = keys->address();
  }  // the secret keys are wiped here; mining needs only the address
  fmt::print("miner.......... {}\n", miner->encode());
  std::fflush(stdout);

  const StopSignals signals;
  const size_t threads = search_threads();
  uint32_t mined = 0;
  for (; mined < blocks && !signals.requested(); ++mined) {
    auto block = chain->mine_block(*miner, clock.now_unix(), threads, crypto::pow::never_stop);
    if (!block) return std::unexpected(types::Error::from(block.error()));
    // Saved before it is shown: a printed block is on disk, whenever the process ends.
    if (auto saved = store.save(data_dir, *chain); !saved) return std::unexpected(types::Error::from(saved.error()));
    fmt::print("mined height={} hash={} reward={}\n", block->header.height, block->hash(),
               types::Amount{block->header.reward_darks});
    std::fflush(stdout);  // one line per block as it is found, also through a pipe
  }
  if (blocks == 0) {
    if (auto saved = store.save(data_dir, *chain); !saved) return std::unexpected(types::Error::from(saved.error()));
  }
  fmt::print("chain blocks={} minted={}\n", chain->block_count(), types::Amount{chain->ledger().minted});
  if (mined < blocks) {
    return std::unexpected(types::Error(fmt::format("mining stopped by a signal after {} of {} blocks", mined, blocks)));
  }
  return {};
}

}  // namespace quintaros::quintarosd_app
