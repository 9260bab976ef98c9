// The stateless cryptographic checks of a run of blocks, made in groups of consecutive
// blocks (one batch per group) on worker threads ahead of the thread that applies the
// blocks in order. The applier asks for block i's verdict when it reaches it and waits
// only if the workers have not got there yet; without workers it checks block i's group
// itself.
//
// Thread rules: one applier calls get(); the blocks must stay in place (the applier may
// move block i away once get(i) has returned). The destructor stops and joins every
// worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "consensus/blocks.h"
#include "ledger/ledger_state.h"

namespace quintaros::consensus::detail {

class CryptoAhead {
 public:
  // `binding_at(h)`: whether the binding fork is active at height h. No thread is started
  // when `workers` is 0.
  CryptoAhead(std::span<const Block> blocks, std::function<bool(uint64_t)> binding_at, ByteSpan context,
              size_t workers);
  ~CryptoAhead();
  CryptoAhead(const CryptoAhead&) = delete;
  CryptoAhead& operator=(const CryptoAhead&) = delete;

  // Block i's verdict, waiting for it.
  const ledger::BodyCryptoVerdict* get(size_t i);

 private:
  void work();
  void check_group(size_t group);

  std::span<const Block> blocks_;
  std::function<bool(uint64_t)> binding_at_;
  ByteSpan context_;
  std::vector<ledger::BodyCryptoVerdict> verdicts_;
  std::vector<char> done_;  // guarded by mutex_
  size_t group_size_ = 1;
  std::atomic<size_t> next_{0};  // the next group a worker takes
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::jthread> threads_;
};

}  // namespace quintaros::consensus::detail
