// The receive test over every output of a run of blocks, spread over worker threads.
//
// Two shapes: `receive_all` over a run already in memory, and `ReceivePipeline`, which
// takes a run page by page while the caller fetches the rest, so that the test of one
// page overlaps the fetching and reading of the next. Both give one finding per output
// in run order, the same whatever the thread count; the bookkeeping of a scan
// (`scan_blocks_found`) then reads the findings in that order. A finding holds secrets
// (blind, key offset) that wipe themselves when dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "consensus/blocks.h"
#include "crypto/keys.h"
#include "crypto/ristretto.h"
#include "crypto/stealth.h"
#include "wallet/wallet.h"

namespace quintaros::wallet {

using Finding = std::optional<crypto::stealth::ScannedOutput>;

// One finding per output of the run, in run order (block by block, output by output):
// the opening when the output is this wallet's and not in `known`, else none. Uses up to
// `thread_limit` threads (at least one), all joined before it returns.
std::vector<Finding> receive_all(const crypto::WalletKeys& keys, std::span<const consensus::Block> blocks,
                                 const std::set<Commitment>& known, size_t thread_limit);

// The receive test of a run that arrives in pages. `thread_limit` counts the caller's
// thread: thread_limit - 1 workers test the pages already added while the caller fetches
// more, and the caller joins them in `finish`. With a limit of 1 nothing runs before
// `finish`. Owned by one thread (the caller's); the workers touch only the pages. The
// destructor stops and joins the workers, so a run given up half-way costs nothing more.
class ReceivePipeline {
 public:
  ReceivePipeline(const crypto::WalletKeys& keys, std::set<Commitment> known, size_t thread_limit);
  ~ReceivePipeline();
  ReceivePipeline(const ReceivePipeline&) = delete;
  ReceivePipeline& operator=(const ReceivePipeline&) = delete;

  // The next page of the run; its outputs are tested from now on.
  void add(std::vector<consensus::Block> page);

  // Runs `job` on a worker ahead of every receive test still waiting, or at once on the
  // caller's thread when there are no workers. A job still waiting when the pipeline is
  // dropped is dropped unrun.
  void run_first(std::function<void()> job);
  size_t workers() const { return workers_.size(); }

  struct Run {
    std::vector<consensus::Block> blocks;  // every page's blocks, in order
    std::vector<Finding> found;            // one per output of `blocks`, in run order
  };
  // Tests what is left on the caller's thread beside the workers, joins them and hands
  // over the run. Call once; nothing may be added afterwards.
  Run finish();

 private:
  struct Page {
    std::vector<consensus::Block> blocks;
    std::vector<const crypto::Output*> outputs;
    std::vector<Finding> found;
  };
  struct Chunk {
    Page* page;
    size_t begin, end;
  };

  // Jobs and chunks until there are none: a worker waits for more until the run is
  // closed and drained (`wait`); the caller's finish takes only what is left.
  void drain(bool wait);
  // The next job (in `job`) or else chunk; false when there is neither (after waiting
  // for one unless the run is closed, when `wait`).
  bool take(std::function<void()>& job, Chunk& chunk, bool wait);
  void test(const Chunk& chunk);

  const crypto::WalletKeys& keys_;
  const std::set<Commitment> known_;
  const crypto::Point spend_key_;  // S = s·B

  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::deque<Chunk> queue_;                 // guarded by mu_
  bool closed_ = false;      // guarded by mu_: no more pages, or given up

  std::vector<std::unique_ptr<Page>> pages_;  // the caller's; pages never move
  std::vector<std::thread> workers_;
};

// Wallet::scan_blocks_inner with the receive test on up to `thread_limit` threads.
Result<uint32_t> scan_blocks_with(Wallet& wallet, std::span<const consensus::Block> blocks, size_t thread_limit);

// Wallet::scan_blocks_inner on findings already made: `found` holds one finding per
// output of `blocks` in run order, made with the wallet's keys against the commitments
// of its owned outputs as they are now.
Result<uint32_t> scan_blocks_found(Wallet& wallet, std::span<const consensus::Block> blocks,
                                   std::span<const Finding> found);

// The commitments of the wallet's owned outputs: what a scan does not test again.
std::set<Commitment> owned_commitments(const WalletFile& f);

}  // namespace quintaros::wallet
