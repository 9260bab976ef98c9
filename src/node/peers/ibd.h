// The initial download: pages of up to 128 blocks from any session, proofs of work,
// signatures and range proofs checked in parallel without the node-state lock, applied
// in height order, pages that arrive ahead of a gap kept (at most 8) until the gap closes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/run_verdicts.h"
#include "node/limits.h"
#include "node/node_inner.h"
#include "node/peers/session_pool.h"
#include "node/thread_job.h"
#include "net/socket.h"

namespace quintaros::node {

// Start height of the next get_blocks (limit 128), keeping at most four pages in
// flight beyond the next height. Lock held.
uint64_t next_ibd_request(NodeInner& inner);

// The proof-of-work and body verdicts of a page, on every processor; one page at a time
// in the whole process. No lock held: `inputs` were read under it.
consensus::RunVerdicts precheck_ibd_page(const std::vector<consensus::Block>& blocks,
                                         const consensus::RunInputs& inputs);

// A session's pages in three stages: while one page is applied on a thread of its own,
// the next is checked on another (against the chain before the apply: what a verdict
// assumed of it is checked again when its block is applied) and the session reads the
// one after, which was asked for once the apply before it ended. Holds at most two
// pages. The session settles them before anything else it handles, so every other
// message, and the request made after a page, still comes after the pages before it
// were applied. Never used with the lock held.
class PagePipeline {
 public:
  PagePipeline() = default;
  PagePipeline(const PagePipeline&) = delete;
  PagePipeline& operator=(const PagePipeline&) = delete;
  ~PagePipeline() { (void)settle(); }

  // Waits for every page in hand; its result: a send error of the request after it.
  net::NetResult settle();
  // Waits for the check before, then runs `check` on a thread of its own; the answer is
  // ready once it has run.
  std::shared_future<void> check(std::function<void()> check);
  // Waits for the apply in hand (not for a check started after it); its result.
  net::NetResult applied();
  // Runs `step` on the pipeline's thread, after the apply before.
  void start(std::function<net::NetResult()> step);

  // The one-time keys of a page's outputs by commitment: the check of the page after it
  // runs while it is still applied, and takes the keys its inputs spend from here.
  using PageKeys = std::map<types::Bytes32, types::Bytes32>;
  // Keeps the keys of the page handed over now; gives those of the page before.
  std::shared_ptr<const PageKeys> exchange_keys(std::shared_ptr<const PageKeys> keys) {
    return std::exchange(keys_, std::move(keys));
  }

 private:
  std::shared_ptr<const PageKeys> keys_;
  std::shared_future<void> checked_;
  std::thread thread_;
  net::NetResult result_;
};

// One "blocks" message of a session. `peer_height` is the session's view of the peer.
// Fails with "peer sent an oversized block batch" or a send error of a request. With
// `pipeline`, the check and apply run on it and their send error comes with a later call.
net::NetResult ibd_page_step(const ThreadJob& job, const SessionHandle& session, const std::string& peer_addr,
                             uint64_t peer_height, std::vector<consensus::Block> blocks,
                             PagePipeline* pipeline = nullptr);

// Sends get_blocks {from, 128}.
net::NetResult send_get_blocks(const SessionHandle& session, uint64_t from);

}  // namespace quintaros::node
