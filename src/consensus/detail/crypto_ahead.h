// The stateless cryptographic checks of a run of blocks, made in groups of consecutive
// blocks (one batch per group) on worker threads ahead of the thread that applies the
// blocks in order; with proof-of-work parameters, each block's proof-of-work verdict
// too. The applier asks for block i's verdicts when it reaches it and waits only if the
// workers have not got there yet; without workers it checks block i's group itself.
// The first groups are small, so the applier starts early, and grow to the size that
// shares a batch's fixed work well; one pipeline spans the whole run, so it never drains
// before the last block.
//
// An input that spends an output of an earlier block of the run has its signatures
// checked ahead too, under that output's key: the applier then checks only that the
// ledger's entry holds the same key. An input that spends an output from before the run
// can be checked ahead the same way under the key `held_key` gives for it (what the
// ledger held when the run was taken); the applier checks that key just the same.
//
// Thread rules: one applier calls get() and pow_verdict(); the blocks must stay in place
// (the applier may move block i away once get(i) has returned). The destructor stops and
// joins every worker (a worker finishes the block it is hashing first).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/pow_verdict.h"
#include "crypto/pow.h"
#include "ledger/ledger_state.h"

namespace quintaros::consensus::detail {

class CryptoAhead {
 public:
  // `binding_at(h)`: whether the binding fork is active at height h. No thread is started
  // when `workers` is 0. With `pow`, each block's proof-of-work verdict under those
  // parameters is computed with its group.
  using HeldKey = std::function<std::optional<types::Bytes32>(const types::Bytes32& commitment)>;
  CryptoAhead(std::span<const Block> blocks, std::function<bool(uint64_t)> binding_at, types::ByteSpan context,
              size_t workers, std::optional<crypto::pow::PowParams> pow = std::nullopt, HeldKey held_key = {});
  ~CryptoAhead();
  CryptoAhead(const CryptoAhead&) = delete;
  CryptoAhead& operator=(const CryptoAhead&) = delete;

  // Block i's verdict, waiting for it.
  const ledger::BodyCryptoVerdict* get(size_t i);
  // Block i's proof-of-work verdict, once get(i) has returned; none without parameters.
  std::optional<PowVerdict> pow_verdict(size_t i) const;
  // Frees block i's verdict (its decoded points) once the applier is done with it, so a
  // long run does not keep them all.
  void release(size_t i);

 private:
  void work();
  void check_group(size_t group, crypto::pow::PowHasher* hasher);

  std::span<const Block> blocks_;
  std::function<bool(uint64_t)> binding_at_;
  types::ByteSpan context_;
  std::optional<crypto::pow::PowParams> pow_;
  HeldKey held_key_;
  std::vector<ledger::BodyCryptoVerdict> verdicts_;
  std::vector<PowVerdict> pow_verdicts_;
  std::vector<char> done_;          // guarded by mutex_
  std::vector<size_t> group_start_;  // group g is [group_start_[g], group_start_[g + 1])
  std::vector<size_t> group_of_;     // block -> group
  // The run's outputs: commitment -> (block, one-time key), the first of each commitment.
  struct FirstBytes {
    size_t operator()(const types::Bytes32& b) const;
  };
  std::unordered_map<types::Bytes32, std::pair<size_t, types::Bytes32>, FirstBytes> outputs_;
  std::unique_ptr<crypto::pow::PowHasher> own_hasher_;  // the applier's, without workers
  std::atomic<size_t> next_{0};  // the next group a worker takes
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable ready_;
  size_t wanted_ = 0;            // the block the applier waits for; guarded by mutex_
  std::condition_variable room_;  // wakes workers held back by the run-ahead bound
  std::vector<std::jthread> threads_;
};

}  // namespace quintaros::consensus::detail
