// The reorganisation fetch: an outbound peer that reports another tip at or below our
// height, or whose download page does not fit our next height, is on another branch or
// behind us. A worker then opens a connection of its own to that peer (the session
// runs on unchanged) and does one of three things: catches up along the peer's chain
// when it extends ours, pushes our blocks when the peer is behind on our branch, or
// finds the common ancestor inside the reorg window, applies the peer's branch to a
// trial copy of the chain page by page as it arrives and splices it in when it carries
// more work. Side blocks offered one at a time go to side_branches.h instead.
//
// Thread rules: kick_reorg_fetch runs on a session thread and holds the node-state lock
// only around its two maps. The worker holds the lock in short sections only and never
// while it dials, reads or writes, except that a catch-up batch (proof of work
// included) and the splice with its pool clean-up run under it. A branch is verified
// outside the lock, one trial at a time node-wide (`reorg_in_flight`, shared with the
// side branches). Only claim_reorg_fetch is called with the lock held; every other
// function below takes it itself and must be called without it.
//
// Lifetimes: the worker owns its stream and the stream's shutdown registration; a stop
// shuts the stream down, which also ends a read in progress.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/blocks.h"
#include "node/limits.h"
#include "node/node_inner.h"
#include "node/peers/session_pool.h"
#include "node/thread_job.h"
#include "p2p/dialogue.h"
#include "net/net_error.h"
#include "types/log.h"

namespace quintaros::node {

// Rate-limit entries at most; with this many unexpired ones no new fetch starts.
inline constexpr size_t kReorgKickEntries = 256;
// Bans recorded at most; a ban beyond them is not recorded.
inline constexpr size_t kReorgBanEntries = 4096;
// Requests of one catch-up at most, each for a page of kBlockPage blocks.
inline constexpr size_t kCatchUpRequests = 64;
// The largest height span one branch download covers (it takes one block more).
inline constexpr uint64_t kReorgSpan = 99'999;
// Blocks pushed to a peer that is behind, at most.
inline constexpr uint64_t kPushLimit = 256;

// Steps 5 and 6 of a kick, on the two maps: drops expired bans and rate-limit entries
// and, when `addr` is neither banned nor limited and fewer than 256 entries remain,
// records the kick at `now`; an entry expires `period` seconds after its kick. True when
// a fetch may start. Lock held.
bool claim_reorg_fetch(NodeInner& inner, const std::string& addr, uint64_t now, uint64_t period);

// Starts one worker for the peer of `session` unless shutdown was requested, the
// session is inbound, or the rate limit or a ban says no; logs INFO "peer {} is ahead
// on a fork — fetching their chain". True when a worker was handed to the job's
// workers. Lock not held.
bool kick_reorg_fetch(const ThreadJob& job, const SessionHandle& session);

// How one worker pass ended.
enum class FetchResult : uint8_t {
  Stopped,      // shutdown was requested
  SameTip,      // the peer had our tip at the hello
  CaughtUp,     // the catch-up ended (an empty page, 64 requests, or the peer's tip reached)
  Pushed,       // the peer was behind on our branch and got our blocks
  NoAncestor,   // no common ancestor inside the reorg window
  Refused,      // fork above the tip, too deep, below the prune horizon, or no trial
  Busy,         // another trial was being verified
  EmptyBranch,  // the peer sent no block of its branch
  NotHeavier,   // the branch carries no more work than ours
  Invalid,      // a block of the branch failed; the peer is banned from fetches
  LostRace,     // our chain moved while the branch was verified
  Reorged,      // spliced in
};

struct FetchEvent {
  types::LogLevel level = types::LogLevel::Info;
  std::string text;
  bool operator==(const FetchEvent&) const = default;
};

struct FetchOutcome {
  FetchResult result = FetchResult::Stopped;
  uint64_t ingested = 0;  // blocks the catch-up applied
  uint64_t pushed = 0;    // blocks sent to a peer that was behind
  // Every event the pass logged, in order (the pool clean-up's included).
  std::vector<FetchEvent> events;
};

// The worker's body: dials `addr` on a connection of its own, says hello, learns the
// peer's addresses and acts as the header says. Errors are the dial's, the hello's or
// a block request's; blocks already applied stay. A stop ends it with Stopped and no
// error. Lock not held.
std::expected<FetchOutcome, net::NetError> sync_from_peer(const ThreadJob& job, const std::string& addr);

// The highest height at which our chain and the peer's (height `peer_height`, tip
// `peer_tip` as hex) hold the same block: the peer's height when we hold its tip there,
// else one probe at min(our tip, peer height), galloping down 1, 2, 4 ... blocks, then
// bisection over the last gap. Each probe is one single-block request, and no height
// more than 500 below our tip is ever probed. None when the chain is empty, the fork
// lies deeper, or a probe cannot be answered on either side. Lock not held.
std::optional<uint64_t> common_ancestor(NodeState& node, p2p::PeerStream& stream, uint64_t peer_height,
                                        std::string_view peer_tip);

// Where our chain and the peer's part: the highest height holding the same block, or no
// height when they differ from block 0 on (they then share only the genesis hash).
struct ForkPoint {
  std::optional<uint64_t> height;
  bool operator==(const ForkPoint&) const = default;
};

// common_ancestor's search, which also reports a fork before block 0 when the probes
// reach height 0 inside the window and it differs there. None in every other case
// common_ancestor answers none. Lock not held.
std::optional<ForkPoint> find_fork_point(NodeState& node, p2p::PeerStream& stream, uint64_t peer_height,
                                         std::string_view peer_tip);

// Sends our stored blocks from `start` upward (inv_block then block, plain), at most
// 256 in reads of at most 128; INFO "pushed {} block(s) to {}, which was behind" when
// any went, DEBUG "push to {} ended after {} block(s)" on a write error. Returns how
// many were sent. Lock not held.
uint64_t push_blocks_to(NodeState& node, p2p::PeerStream& stream, uint64_t start, std::string_view addr,
                        std::vector<FetchEvent>* events = nullptr);

// Takes one page of a downloaded branch; false stops the download.
using BranchPageSink = std::function<bool(std::vector<consensus::Block> page)>;

// Downloads the peer's blocks from `first` to `last` inclusive in requests of 128,
// handing each page to `sink` as it arrives instead of collecting them, so at most one
// page is held before the sink has judged it. At most 99,999 heights past `first` are
// covered, and nothing past `last` reaches the sink. Returns the number of blocks handed
// over, or the first request's error.
std::expected<uint64_t, net::NetError> fetch_blocks_from(p2p::PeerStream& stream, uint64_t first, uint64_t last,
                                                              const BranchPageSink& sink);

}  // namespace quintaros::node
