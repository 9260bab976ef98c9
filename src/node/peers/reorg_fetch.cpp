/*
 * Brings the node level with one peer over a connection separate from the session that triggered
 * it. A session thread passes the rate limit and ban check, then hands a worker the dial, the
 * handshake and the choice between catching up, pushing blocks and weighing a competing branch.
 * That choice rests on a search for the highest shared block, made with single-block requests. A
 * competing branch is built on a trial outside the node lock and spliced in only after the lock is
 * taken again, so the code expects the chain to have moved between locked sections. Stop requests
 * are checked around the blocking steps and end a pass without an error.
 */
#include "node/peers/reorg_fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "consensus/chain.h"
#include "consensus/params.h"
#include "node/peers/dial_failure.h"
#include "node/peers/ibd.h"
#include "node/log_targets.h"
#include "node/peers/peer_link.h"
#include "node/peers/side_branches.h"
#include "node/peers/socket_tracker.h"
#include "p2p/codec.h"
#include "p2p/messages.h"
#include "net/socket.h"
#include "types/processors.h"

namespace quintaros::node {

namespace {

using consensus::Block;
using net::NetError;

constexpr std::string_view kOutPrefix = "out:";
constexpr std::string_view kInPrefix = "in:";

// A fetch's own claim, beside the claim of the session that kicked it.
std::string claim_key(std::string_view addr) { return "fetch:" + std::string(addr); }

// Logs every event of a pass and keeps it for the caller.
class Events {
 public:
  // The sink may be null, in which case events are only logged. When it is set it must outlive
  // this object, which keeps the bare pointer.
  explicit Events(std::vector<FetchEvent>* sink) : sink_(sink) {}
  void note(types::LogLevel level, std::string text) {
    // Logging comes before the push because the push moves the text away.
    types::log_event(level, kRuntimeTarget, text);
    if (sink_ != nullptr) sink_->push_back(FetchEvent{level, std::move(text)});
  }

 private:
  std::vector<FetchEvent>* sink_;
};

// Clears the node-wide trial flag when a claimed trial ends, whatever its outcome.
struct TrialClaim {
  std::atomic<bool>& flag;
  explicit TrialClaim(std::atomic<bool>& f) : flag(f) {}
  // Copying is deleted because the destructor of a copy would clear the flag while the trial was
  // still running.
  TrialClaim(const TrialClaim&) = delete;
  TrialClaim& operator=(const TrialClaim&) = delete;
  ~TrialClaim() { flag.store(false); }
};

// Unknown means that one side could not supply a block for the height. It is kept apart from
// Different so that a failed request is not taken for a fork.
enum class Probe : uint8_t { Same, Different, Unknown };

// The first height of the peer's branch above a fork point.
uint64_t first_after(const ForkPoint& fork) { return fork.height ? *fork.height + 1 : 0; }

// An empty height means the chains already differ at block 0, so the text names genesis instead of
// a number.
std::string fork_text(const ForkPoint& fork) {
  return fork.height ? std::to_string(*fork.height) : std::string("genesis");
}

// One pass over one connection, run once. The blocking steps are mostly followed by a call to
// stopped(), which must come before looking at an error: a stop cuts the stream, and the resulting
// read failure would otherwise be reported as the peer's.
class Worker {
 public:
  Worker(ThreadJob job, std::string addr) : job_(std::move(job)), addr_(std::move(addr)), events_(&out_.events) {}

  std::expected<FetchOutcome, NetError> run() {
    const Timings& timings = job_.timings;
    const types::Environment* env = job_.env;
    const auto proxy = socks_proxy(job_.proxy);
    if (stopped()) return out_;
    if (env == nullptr) return std::unexpected(NetError::other("no environment"));
    // The dial registers its socket with the shutdown before connecting, and the
    // registration lives as long as the stream: a stop cuts any read or write on it.
    ShutdownTracker tracker(shutdown_);
    auto dialed = p2p::connect_peer_via(addr_, static_cast<uint64_t>(timings.reorg_dial.count()),
                                        proxy ? &*proxy : nullptr, {*env, &tracker});
    if (!dialed) {
      // No stream exists yet, so there is nothing to shut down. The result in out_ still has its
      // default, Stopped, which makes this a quiet end.
      if (shutdown_->requested()) return out_;
      return std::unexpected(dialed.error());
    }
    registration_ = std::move(dialed->pending);
    const bool via_proxy = dialed->via_proxy;
    stream_.emplace(std::move(dialed->socket));
    (void)net::set_read_timeout(stream_->fd(), timings.reorg_io);
    (void)net::set_write_timeout(stream_->fd(), timings.reorg_io);

    p2p::LocalChain local;
    {
      NodeLock lock(*node_);
      node_->inner.proxy_in_use->store(via_proxy);
      // This snapshot is what the hello announces, and the tip and height comparisons below use it
      // too. It can be out of date by then, which is why the catch-up start is read afresh.
      local = local_chain(node_->inner);
    }
    if (stopped()) return out_;

    auto hello = p2p::handshake(*stream_, local);
    if (!hello) {
      if (stopped()) return out_;
      // A peer on another genesis can never share a chain with us, so its address is dropped
      // before the error is returned.
      if (read_dial_failure(hello.error().message).genesis_mismatch) {
        NodeLock lock(*node_);
        node_->inner.forget_incompatible(addr_);
      }
      return std::unexpected(hello.error());
    }
    peer_ = *hello;
    {
      NodeLock lock(*node_);
      NodeInner& inner = node_->inner;
      inner.mark_confirmed(addr_);
      // Only a peer that is unpruned and holds blocks from height 0 counts as an archive. The
      // erase matters when an address listed earlier now reports less.
      if (peer_.pruned || peer_.first_height != 0) {
        inner.archive_peers.erase(addr_);
      } else {
        inner.archive_peers.insert(addr_);
      }
    }
    if (stopped()) return out_;
    // The claim of this connection, withdrawn when the pass ends.
    (void)note_peer_claim(*node_, claim_key(addr_), peer_.height);
    if (stopped()) return out_;
    learn_peers();
    if (stopped()) return out_;

    if (peer_.tip == local.tip.to_string()) return finish(FetchResult::SameTip);

    uint64_t next = 0;
    if (peer_.height >= local.height) {
      {
        NodeLock lock(*node_);
        // Read again under the lock because other sessions may have added blocks since the hello.
        // With a tip of 1000 the first request is for 1001; an empty chain starts at 0.
        const auto tip = node_->inner.chain.tip_height();
        next = tip ? *tip + 1 : 0;
      }
      if (stopped()) return out_;
    } else {
      const auto fork = find_fork_point(*node_, *stream_, peer_.height, peer_.tip);
      if (stopped()) return out_;
      if (!fork) {
        events_.note(types::LogLevel::Debug,
                     fmt::format("peer {} has no discoverable common ancestor inside the reorg window", addr_));
        return finish(FetchResult::NoAncestor);
      }
      // The shared block is the peer's own tip, so its chain is a prefix of ours and it only lacks
      // blocks. An empty fork height compares unequal here and goes on to the branch evaluation.
      if (fork->height == peer_.height) {
        out_.pushed = push_blocks_to(*node_, *stream_, peer_.height, addr_, &out_.events);
        if (stopped()) return out_;
        return finish(FetchResult::Pushed);
      }
      events_.note(types::LogLevel::Info,
                   fmt::format("peer {} has shorter competing tip at height {}; evaluating from common ancestor {}",
                               addr_, peer_.height, fork_text(*fork)));
      next = first_after(*fork);
    }
    return catch_up(next);
  }

 private:
  // True when the stop was requested: the stream is shut down (both directions) and the
  // pass ends quietly.
  bool stopped() {
    // Sets the result itself, so callers just return out_. Counts and events gathered before the
    // stop stay in it.
    if (!shutdown_->requested()) return false;
    if (stream_) net::shutdown_both(stream_->fd());
    out_.result = FetchResult::Stopped;
    return true;
  }

  std::expected<FetchOutcome, NetError> finish(FetchResult result) {
    out_.result = result;
    // The summary depends on the count alone, so blocks gained before a fork was met are reported
    // even when the pass ends as Refused or NotHeavier.
    if (out_.ingested > 0) events_.note(types::LogLevel::Info, fmt::format("synced +{} blocks from {}", out_.ingested, addr_));
    return out_;
  }

  // One "peers" answer, if the peer gives one; anything else is ignored.
  void learn_peers() {
    // Learning addresses is optional: a failed write, a failed read or another kind of message
    // just returns, and the pass continues with the chain comparison.
    if (!p2p::write_msg_mode(stream_->fd(), p2p::PeerMsg{p2p::GetPeers{}}, false)) return;
    if (stopped()) return;
    auto msg = p2p::read_msg(stream_->reader);
    if (!msg) return;
    const auto* peers = msg->get_if<p2p::Peers>();
    if (peers == nullptr) return;
    NodeLock lock(*node_);
    learn_offered_peers(node_->inner, peers->addrs);
  }

  std::expected<FetchOutcome, NetError> catch_up(uint64_t next) {
    for (size_t request = 0; request < kCatchUpRequests; ++request) {
      if (stopped()) return out_;
      auto page = p2p::request_blocks(*stream_, next, kBlockPage, types::processor_count());
      if (!page) {
        if (stopped()) return out_;
        return std::unexpected(page.error());
      }
      if (stopped()) return out_;
      if (page->empty()) return finish(FetchResult::CaughtUp);
      // Both heights are taken now because the page is moved into the chain further down.
      const uint64_t last = page->back().header.height;
      const uint64_t first = page->front().header.height;
      // The proofs of work and the bodies are checked before the lock is taken, as for a
      // download page.
      consensus::RunInputs inputs;
      {
        NodeLock lock(*node_);
        inputs = consensus::run_inputs(node_->inner.chain, *page);
      }
      auto verdicts = precheck_ibd_page(*page, inputs);
      if (stopped()) return out_;
      size_t applied = 0;
      {
        NodeLock lock(*node_);
        NodeInner& inner = node_->inner;
        // Held at the maximum instead of wrapping to 0, which would restart the download from the
        // first block. The check at the end of the loop then leaves it.
        next = last == std::numeric_limits<uint64_t>::max() ? last : last + 1;
        // An ingest error is turned into zero applied blocks, so a page that does not fit our tip
        // leads to evaluate() and not to a failed pass.
        applied = inner.chain.try_ingest_blocks_checked(std::move(*page), std::move(verdicts), inner.now()).value_or(0);
        if (applied > 0) {
          // What the new blocks carry leaves the pool, as for any other applied page.
          const auto added = inner.chain.blocks_from(first, applied);
          inner.adopt_tip(TipChange{.applied = added});
        }
      }
      if (stopped()) return out_;
      if (applied == 0) return evaluate();
      out_.ingested += applied;
      if (last == std::numeric_limits<uint64_t>::max()) break;
    }
    return finish(FetchResult::CaughtUp);
  }

  // A fork the node will not adopt: stalled until a tip change or a splice. Entered with
  // the lock held; logs after releasing it.
  std::expected<FetchOutcome, NetError> refuse(NodeLock& lock, std::string text) {
    node_->inner.note_fork_stall(true);
    lock.unlock();
    events_.note(types::LogLevel::Warn, std::move(text));
    return finish(FetchResult::Refused);
  }

  std::expected<FetchOutcome, NetError> evaluate() {
    {
      NodeLock lock(*node_);
      // The catch-up may already have reached the tip the peer announced, and then there is no
      // fork to look for.
      if (node_->inner.chain.tip_hash().to_string() == peer_.tip) return finish(FetchResult::CaughtUp);
    }
    if (stopped()) return out_;
    const auto fork = find_fork_point(*node_, *stream_, peer_.height, peer_.tip);
    if (stopped()) return out_;
    if (!fork) {
      events_.note(types::LogLevel::Debug, fmt::format("peer {}: no common ancestor inside MAX_REORG_DEPTH", addr_));
      return finish(FetchResult::NoAncestor);
    }

    NodeLock lock(*node_);
    NodeInner& inner = node_->inner;
    // The tip is read again because the search ran without the lock. The comparison below also
    // keeps the depth subtraction from wrapping if our chain is now shorter than the fork height.
    const uint64_t tip = inner.tip_height_or_zero();
    if (fork->height > tip) {
      return refuse(lock, fmt::format("peer {} diverges below a height we can rewind \u2014 not adopting", addr_));
    }
    // A fork before block 0 takes every block back, block 0 included.
    const uint64_t depth = fork->height ? tip - *fork->height : tip + 1;
    // Stored before the limits are checked, so a refused fork leaves its depth behind too. With
    // tip 1000, a fork at 990 gives 10, and a fork before block 0 gives 1001.
    inner.fork_rewind.store(depth);
    if (depth > kReorgWindow) {
      return refuse(lock, fmt::format("peer {} diverges {} blocks back \u2014 past MAX_REORG_DEPTH, not adopting",
                                       addr_, depth));
    }
    const uint64_t base = inner.chain.base_height();
    // A base of 0 means nothing is cut off below. With a base of 400, a fork at 400 passes, while
    // one at 399 or before block 0 is refused.
    if (base != 0 && (!fork->height || *fork->height < base)) {
      return refuse(lock, fmt::format("peer {} diverges below the prune horizon at height {} \u2014 not adopting",
                                       addr_, base));
    }
    auto trial = inner.chain.prepare_suffix_trial(fork->height);
    if (!trial) {
      return refuse(lock, fmt::format("peer {} reorg not prepared: {}", addr_, trial.error().to_string()));
    }
    // The shared pointer is copied under the lock, so the flag stays alive for the whole trial,
    // which runs with the lock released.
    const std::shared_ptr<std::atomic<bool>> in_flight = inner.reorg_in_flight;
    const types::Clock* clock = job_.clock;
    lock.unlock();

    bool idle = false;
    // Only the pass that turns the flag from false to true goes on. The claim object is built
    // after this succeeds, so a pass that finds it busy does not clear the flag of the one
    // running.
    if (!in_flight->compare_exchange_strong(idle, true)) {
      events_.note(types::LogLevel::Debug, fmt::format("peer {} diverges, but a reorg is already being verified", addr_));
      return finish(FetchResult::Busy);
    }
    TrialClaim claim{*in_flight};

    // Each page goes onto the trial as it arrives, so a peer's blocks are held only until
    // they are judged, and the first invalid one ends the download.
    std::optional<consensus::ConsensusError> invalid;
    // The sink returns false both for a stop and for an invalid block, and neither makes the
    // download an error. The stop check and the stored error tell the two apart afterwards.
    auto fetched = fetch_blocks_from(*stream_, first_after(*fork), peer_.height, [&](std::vector<Block> page) {
      if (shutdown_->requested()) return false;
      auto r = consensus::Chain::extend_suffix(*trial, std::move(page), clock->now_unix());
      if (!r) invalid = std::move(r.error());
      return r.has_value();
    });
    if (stopped()) return out_;
    if (!fetched) return std::unexpected(fetched.error());
    // The count includes a page the sink rejected, so zero means that no block arrived at all, not
    // that the first page was invalid.
    if (*fetched == 0) return finish(FetchResult::EmptyBranch);

    consensus::SuffixOutcome outcome =
        invalid ? consensus::SuffixOutcome{std::move(*invalid)} : consensus::Chain::conclude_suffix(std::move(*trial));

    // The verdict was reached without the lock. From here to the unlock, the splice, the pool
    // clean-up and the tip change appear as one step to other threads.
    lock.lock();
    FetchResult result = FetchResult::NotHeavier;
    if (std::holds_alternative<consensus::NotHeavier>(outcome)) {
      events_.note(types::LogLevel::Debug, fmt::format("peer {} chain is not heavier", addr_));
    } else if (const auto* error = std::get_if<consensus::ConsensusError>(&outcome)) {
      result = FetchResult::Invalid;
      events_.note(types::LogLevel::Warn, fmt::format("peer {} offered an invalid chain: {}", addr_, error->to_string()));
      // The cap bounds the memory that bans can take. When the map is full the fetch still ends as
      // Invalid, but no ban is written.
      if (inner.reorg_ban_until.size() < kReorgBanEntries) {
        inner.reorg_ban_until[addr_] = inner.now() + job_.timings.reorg_ban_seconds;
      }
    } else if (!inner.chain.splice_suffix(std::get<consensus::SuffixReorg>(std::move(outcome)))) {
      result = FetchResult::LostRace;
      events_.note(types::LogLevel::Debug, fmt::format("peer {} chain lost the race \u2014 ours moved on meanwhile", addr_));
    } else {
      result = FetchResult::Reorged;
      // The fork that caused the stall is now our own chain, so both the stall flag and the rewind
      // depth are reset.
      inner.stalled_on_fork.store(false);
      inner.fork_rewind.store(0);
      // drop_invalidated logs its own event; the outcome keeps a copy.
      if (const size_t dropped = drop_invalidated(inner); dropped > 0) {
        out_.events.push_back(FetchEvent{
            types::LogLevel::Info, fmt::format("reorg: dropped {} mempool tx(s) the new branch invalidates", dropped)});
      }
      inner.adopt_tip(TipChange{});
      events_.note(types::LogLevel::Info, fmt::format("reorged to heavier chain from {} \u2014 now {} blocks, work {}", addr_,
                                               inner.chain.block_count(), consensus::to_decimal(inner.chain.total_work())));
    }
    lock.unlock();
    return finish(result);
  }

  // Members are initialised in the order declared here. The two references below point into job_,
  // and events_ keeps a pointer into out_, so job_ and out_ must stay ahead of them.
  ThreadJob job_;
  const NodeRef& node_ = job_.node;
  const std::shared_ptr<Shutdown>& shutdown_ = job_.shutdown;
  std::string addr_;
  FetchOutcome out_;
  Events events_;
  p2p::SocketTracker::Guard registration_;
  std::optional<p2p::PeerStream> stream_;
  p2p::HandshakeInfo peer_;
};

// probe(h): our hash at h against the peer's (its tip at its own height, else one
// single-block request).
Probe probe(NodeState& node, p2p::PeerStream& stream, uint64_t h, uint64_t peer_height, std::string_view peer_tip) {
  std::optional<types::Hash256> ours;
  {
    NodeLock lock(node);
    // Only the hash lookup needs the lock. The request to the peer below may block for as long as
    // the read timeout.
    ours = node.inner.chain.hash_at(h);
  }
  if (!ours) return Probe::Unknown;
  std::string theirs;
  if (h == peer_height) {
    theirs = std::string(peer_tip);
  } else {
    auto page = p2p::request_blocks(stream, h, 1);
    // A block at another height than the one asked for counts as no answer, since its hash would
    // say nothing about height h.
    if (!page || page->empty() || page->front().header.height != h) return Probe::Unknown;
    theirs = page->front().hash().to_string();
  }
  return ours->to_string() == theirs ? Probe::Same : Probe::Different;
}

}  // namespace

bool claim_reorg_fetch(NodeInner& inner, const std::string& addr, uint64_t now, uint64_t period) {
  std::erase_if(inner.reorg_ban_until, [&](const auto& e) { return e.second <= now; });
  if (inner.reorg_ban_until.contains(addr)) return false;
  // A clock that has stepped back gives an age of 0 instead of a wrapped, huge one, so the entry
  // stays. With a period of 60, a kick at 1000 is dropped from 1060 on.
  std::erase_if(inner.reorg_last_kick, [&](const auto& e) { return (now > e.second ? now - e.second : 0) >= period; });
  if (inner.reorg_last_kick.contains(addr)) return false;
  // Checked after the expired entries are gone, so only live ones count towards the cap.
  if (inner.reorg_last_kick.size() >= kReorgKickEntries) return false;
  inner.reorg_last_kick.emplace(addr, now);
  return true;
}

bool kick_reorg_fetch(const ThreadJob& job, const SessionHandle& session) {
  const NodeRef& node = job.node;
  const std::shared_ptr<Shutdown>& shutdown = job.shutdown;
  if (shutdown->requested() || !session.outbound()) return false;
  std::string addr = session.key();
  // Session keys carry a direction prefix, while the dial, the bans and the rate limit use the
  // bare address.
  if (addr.starts_with(kOutPrefix)) addr.erase(0, kOutPrefix.size());
  if (addr.starts_with(kInPrefix)) return false;
  {
    NodeLock lock(*node);
    if (!claim_reorg_fetch(node->inner, addr, node->inner.now(), job.timings.reorg_period_seconds)) return false;
  }
  if (shutdown->requested()) return false;
  types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("peer {} is ahead on a fork \u2014 fetching their chain", addr));
  // The job and the address are captured by copy because the worker can outlive this call and the
  // session that made it.
  return job.workers->spawn([job, addr] {
    auto r = sync_from_peer(job, addr);
    if (!r && !job.shutdown->requested()) {
      types::log_event(types::LogLevel::Debug, kRuntimeTarget, fmt::format("reorg fetch {}: {}", addr, r.error().message));
    }
  });
}

std::expected<FetchOutcome, NetError> sync_from_peer(const ThreadJob& job, const std::string& addr) {
  Worker worker(job, addr);
  auto out = worker.run();
  NodeLock lock(*job.node);
  NodeInner& inner = job.node->inner;
  // Runs however the pass ended, dial errors included, so the claim noted after the hello does not
  // outlive the connection's use.
  inner.drop_peer_claim(claim_key(addr));
  // A refused page's stall stands for this fetch: unless it found a fork we cannot
  // reach (which refreshed the stall as shown), the fork is gone with it.
  if (!out || (out->result != FetchResult::Refused && out->result != FetchResult::Stopped)) inner.end_unshown_stall();
  return out;
}

std::optional<ForkPoint> find_fork_point(NodeState& node, p2p::PeerStream& stream, uint64_t peer_height,
                                         std::string_view peer_tip) {
  uint64_t tip = 0;
  {
    NodeLock lock(node);
    const auto t = node.inner.chain.tip_height();
    if (!t) return std::nullopt;
    tip = *t;
    // If we hold the peer's tip at its own height, everything below it is shared too, and the
    // answer needs no request.
    if (auto h = node.inner.chain.hash_at(peer_height); h && h->to_string() == peer_tip) return ForkPoint{peer_height};
  }
  const auto at = [&](uint64_t h) { return probe(node, stream, h, peer_height, peer_tip); };

  const uint64_t start = std::min(tip, peer_height);
  if (tip - start > kReorgWindow) return std::nullopt;
  // The budget is how far below start the search may go. With a window of 500, tip 1000 and peer
  // height 990, 10 is already used and 490 remain. Capping it at start keeps the heights below
  // from going under 0.
  const uint64_t budget = std::min(kReorgWindow - (tip - start), start);
  switch (at(start)) {
    case Probe::Unknown: return std::nullopt;
    case Probe::Same: return ForkPoint{start};
    case Probe::Different:
      // No room to go lower. At height 0 this proves a fork before block 0; anywhere else the
      // window is used up and the fork lies deeper.
      if (budget == 0) return start == 0 ? std::optional(ForkPoint{}) : std::nullopt;
      break;
  }

  // Galloping: 1, 2, 4 ... blocks below the start, never past the budget.
  uint64_t low_diff = start;
  uint64_t match = 0;
  // Say start is 990 and the chains share blocks up to 985. The probes at 989, 988 and 986 differ
  // and 982 matches, leaving match at 982 and low_diff at 986.
  for (uint64_t step = 1;; step *= 2) {
    const uint64_t h = start - std::min(step, budget);
    const Probe p = at(h);
    if (p == Probe::Unknown) return std::nullopt;
    if (p == Probe::Same) {
      match = h;
      break;
    }
    low_diff = h;
    // Different down to block 0 itself: the chains share nothing but the genesis hash.
    if (step >= budget) return h == 0 ? std::optional(ForkPoint{}) : std::nullopt;
  }
  // Bisection between the highest match and the lowest difference seen.
  while (match + 1 < low_diff) {
    const uint64_t mid = match + (low_diff - match) / 2;
    switch (at(mid)) {
      case Probe::Same: match = mid; break;
      case Probe::Different: low_diff = mid; break;
      case Probe::Unknown: return std::nullopt;
    }
  }
  return ForkPoint{match};
}

std::optional<uint64_t> common_ancestor(NodeState& node, p2p::PeerStream& stream, uint64_t peer_height,
                                        std::string_view peer_tip) {
  const auto fork = find_fork_point(node, stream, peer_height, peer_tip);
  if (!fork) return std::nullopt;
  // Both no fork found and a fork before block 0 come out as an empty value here. Callers that
  // must tell them apart use find_fork_point.
  return fork->height;
}

uint64_t push_blocks_to(NodeState& node, p2p::PeerStream& stream, uint64_t start, std::string_view addr,
                        std::vector<FetchEvent>* events) {
  Events log(events);
  uint64_t sent = 0;
  uint64_t h = start;
  while (sent < kPushLimit) {
    consensus::StoredRange range;
    {
      NodeLock lock(node);
      // The range is taken under the lock but read after it is released, so disk reads do not hold
      // up the node. The count is capped by what is left of the push limit.
      range = node.inner.chain.stored_range(h, std::min<uint64_t>(kPushLimit - sent, kBlockPage));
    }
    auto read = range.read();
    if (!read) {
      log.note(types::LogLevel::Error, fmt::format("push to {}: {}", addr, read.error().to_string()));
      break;
    }
    const std::vector<Block> batch = std::move(*read);
    // Nothing is stored at h or above, so the peer has been sent everything up to our tip.
    if (batch.empty()) break;
    for (const auto& b : batch) {
      if (!p2p::broadcast_block_mode(stream.fd(), b, false)) {
        log.note(types::LogLevel::Debug, fmt::format("push to {} ended after {} block(s)", addr, sent));
        return sent;
      }
      ++sent;
    }
    const uint64_t last = batch.back().header.height;
    if (last == std::numeric_limits<uint64_t>::max()) break;
    h = last + 1;
  }
  if (sent > 0) log.note(types::LogLevel::Info, fmt::format("pushed {} block(s) to {}, which was behind", sent, addr));
  return sent;
}

std::expected<uint64_t, NetError> fetch_blocks_from(p2p::PeerStream& stream, uint64_t first, uint64_t last,
                                                    const BranchPageSink& sink) {
  if (last < first) return 0;
  const uint64_t span = std::min(last - first, kReorgSpan);
  // Heights are inclusive, hence the extra one. From 100 to 349 the span is 249 and most is 250:
  // the first page brings 128 blocks and the second is trimmed to 122.
  const uint64_t most = span + 1;
  uint64_t received = 0;
  for (;;) {
    auto page = p2p::request_blocks(stream, first, kBlockPage, types::processor_count());
    if (!page) return std::unexpected(page.error());
    if (page->empty()) break;
    if (page->size() > most - received) page->resize(static_cast<size_t>(most - received));
    received += page->size();
    // Read before the page is moved into the sink, since the end test and the next request both
    // need it.
    const uint64_t top = page->back().header.height;
    if (!sink(std::move(*page))) break;
    if (top >= last || received >= most || top == std::numeric_limits<uint64_t>::max()) break;
    first = top + 1;
  }
  return received;
}

}  // namespace quintaros::node
