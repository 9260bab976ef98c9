// The whole mutable state of a running node, behind one mutex (the node-state lock).
//
// Lock order: the node-state lock first; while it is held, code may take the session
// pool's lock, a session's stream lock, the tip-signal mutex or the Workers lock, never
// the other way round. No socket I/O, nonce search, stateless check or proof-of-work
// check runs under it.
//
// Every plain field is read and written only under the lock. Fields held by shared_ptr
// to an atomic (or to the tip signal, which has its own mutex) may be used without it.
// `loading` goes from true to false at most once; while it is true, `chain` is the
// placeholder and must never be saved.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "consensus/blocks.h"
#include "consensus/chain.h"
#include "consensus/mempool.h"
#include "consensus/run_verdicts.h"
#include "crypto/keys.h"
#include "node/block_texts.h"
#include "node/durable_tip.h"
#include "node/peers/proxy_config.h"
#include "node/peers/session_pool.h"
#include "node/save_queue.h"
#include "node/shutdown.h"
#include "node/timings.h"
#include "node/workers.h"
#include "storage/chain_store.h"
#include "types/clock.h"
#include "types/environment.h"
#include "types/network_id.h"

namespace quintaros::node {

// A counter under its own mutex with a condition variable, raised on every tip change.
// Waiters compare the counter with a value they sampled earlier.
struct TipSignal {
  std::mutex lock;
  std::condition_variable cond;
  uint64_t counter = 0;

  void raise() {
    {
      std::lock_guard g(lock);
      ++counter;
    }
    cond.notify_all();
  }
  uint64_t value() {
    std::lock_guard g(lock);
    return counter;
  }
};

// A download page that arrived ahead of the chain, with the verdicts computed on arrival.
struct IbdBatch {
  std::vector<consensus::Block> blocks;
  consensus::RunVerdicts verdicts;
};

// A height one peer claimed (hello, status, inv_block), by session key. Above our tip it
// counts toward "behind" only until `due`; every tip change meanwhile moves `due` on, so
// a download that keeps applying keeps the claim. A claim whose `due` passes without the
// tip moving is withdrawn and its session discredited: its later claims count only up
// to our tip until blocks from that session move the tip. Nothing else checks a claim.
struct PeerClaim {
  uint64_t height = 0;
  uint64_t due = 0;          // Unix seconds; 0 while the claim is not above our tip
  bool discredited = false;
  uint64_t forget_at = 0;    // a discredited claim of an ended session is kept until then
};

// What one tip change brought, and which of the steps after it apply. The steps run in
// one order (NodeInner::adopt_tip); each site names the ones it takes.
struct TipChange {
  // Blocks just applied: what they carry leaves the pool.
  std::span<const consensus::Block> applied{};
  // The session whose blocks moved the tip; its claim counts again. Empty for none.
  std::string served_by{};
  // Expires the pool at this time.
  std::optional<uint64_t> expire_pool_at{};
  // The orphans waited for a tip that is no longer ahead of us.
  bool clear_orphans = false;
  // bump_tip: the tip bookkeeping that ends with the tip signal.
  bool raise_tip_signal = true;
  // One more block found by the node's own miner.
  bool count_found = false;
  // INFO line on the runtime target, once the chain is saved and before the announce.
  std::string note{};
  // Announces this block to the peers last.
  const consensus::Block* announce = nullptr;
};

// Mining states reported by status.
// SaveFailed: the last chain save failed, so a mined block could be lost; mining waits
// until a save succeeds.
enum class MiningState : uint8_t { Mining = 0, HoldingOff = 1, NoTemplate = 2, SaveFailed = 3 };

struct NodeInner {
  // The chain given is the one its directory holds (loaded, or the placeholder of a load).
  NodeInner(storage::ChainStore s, consensus::Chain c)
      : store(std::move(s)), chain(std::move(c)), durable(durable_tip_of(chain)) {}

  // Immutable after start.
  storage::ChainStore store;
  const types::Clock* clock = nullptr;
  StateAges ages;
  std::filesystem::path data_dir;
  std::optional<uint64_t> prune;
  types::NetworkId network = types::NetworkId::Devnet;
  uint16_t listen_port = 0;
  bool introducer = false;
  std::optional<crypto::Address> miner_address;
  std::optional<ProxyAddr> proxy;

  consensus::Chain chain;
  // The tip the chain file holds, as of the last save that ended durable (or the load):
  // what the node reports as its tip, never a block a kill could still take away.
  DurableTip durable;
  consensus::Mempool mempool;

  // Peer book: the addresses known, refused and reached, the live sessions and what
  // each claimed.
  std::shared_ptr<std::atomic<bool>> proxy_in_use = std::make_shared<std::atomic<bool>>(false);
  std::set<std::string> learned_peers;
  std::vector<std::string> configured_peers;
  std::set<std::string> confirmed_peers;
  std::set<std::string> removed_peers;
  std::set<std::string> archive_peers;
  std::map<std::string, uint64_t> reachable;
  std::map<std::string, uint64_t> probe_times;
  std::map<std::string, std::string> peer_agents;
  std::map<std::string, uint64_t> peer_agent_seen;
  std::shared_ptr<SessionPool> sessions = std::make_shared<SessionPool>();
  std::map<std::string, uint64_t> session_heights;
  std::map<std::string, std::string> session_dial_addrs;
  std::optional<std::string> last_dial_error;

  // Download and tip bookkeeping.
  uint64_t best_peer_height = 0;
  uint64_t best_peer_seen = 0;
  uint64_t tip_changed_at = 0;
  uint64_t ibd_next = 0;
  std::map<types::Hash256, consensus::Block> orphan_blocks;
  bool v3_active = false;
  std::shared_ptr<std::atomic<uint64_t>> tip_counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<TipSignal> tip_signal = std::make_shared<TipSignal>();
  std::shared_ptr<std::atomic<bool>> reorg_in_flight = std::make_shared<std::atomic<bool>>(false);
  std::map<std::string, uint64_t> reorg_last_kick;
  std::map<std::string, uint64_t> reorg_ban_until;
  std::atomic<uint64_t> fork_rewind{0};
  std::atomic<bool> stalled_on_fork{false};
  // When the fork behind `stalled_on_fork` was last found, and whether a fetch or a side
  // branch showed it (a refused page alone only stands until its fetch ends).
  uint64_t stall_seen = 0;
  bool stall_shown = false;
  std::map<std::string, PeerClaim> peer_claims;
  std::map<std::string, uint64_t> stem_embargo;
  std::map<uint64_t, IbdBatch> ibd_batches;

  // Miner.
  std::shared_ptr<std::atomic<bool>> mining_enabled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<unsigned>> mining_threads = std::make_shared<std::atomic<unsigned>>(1);
  MiningState mining_state = MiningState::Mining;
  std::shared_ptr<std::atomic<uint64_t>> hash_counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> blocks_found = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t hashrate = 0;
  std::atomic<uint64_t> last_hash_sample{0};
  uint64_t last_clock_tick = 0;
  uint64_t started_at = 0;

  // The store's error of the last chain save when it failed; cleared by the next save
  // that succeeds. While it is set the miner holds off, and `durable` stays where the
  // last save that succeeded left it.
  std::optional<std::string> last_save_error;
  // Saves asked of the persistence thread (its own lock; the pointer is set at start).
  std::shared_ptr<SaveQueue> saves = std::make_shared<SaveQueue>();

  // Background load.
  bool loading = false;
  std::string loading_tip;
  uint64_t load_done = 0;
  uint64_t load_total = 0;

  std::optional<std::string> upnp_status;
  std::shared_ptr<Workers> workers;
  // The node's stop request: it cuts the dials of relay fallbacks and ends searches that
  // run on request threads ("mine_one"). A default one until the node starts.
  std::shared_ptr<Shutdown> shutdown = std::make_shared<Shutdown>();
  const types::Environment* env = nullptr;       // the privacy lockdown switch

  uint64_t now() const { return clock->now_unix(); }

  // Bookkeeping after every tip change: the relay-floor sweep when the v3 fork is
  // reached, the tip counter, the fork flags, the tip time, the peers' claims and the
  // tip signal.
  void bump_tip();

  // Marks the node stalled on a fork at the current time; `shown` when a fetch or a
  // side branch found the fork itself, not only a refused page.
  void note_fork_stall(bool shown);
  // Ends a stall that only a refused page stands for (its fetch found nothing we cannot
  // reach, or none started).
  void end_unshown_stall();
  // The stall holds the miner: set, and found again within `stall_hold_seconds`.
  bool fork_stall_holds(uint64_t now) const;
  // The highest claimed height that still counts toward "behind" (our tip when none
  // above it does).
  uint64_t credited_peer_height(uint64_t now) const;
  // Withdraws the claim of an ended session (a discredited one is remembered a while,
  // so a redial of the same address starts without credit).
  void drop_peer_claim(const std::string& key);
  // Session `key` just moved our tip: its claim counts again, for another grace.
  void claim_served(const std::string& key);

  // Adopts a tip that `change` describes, with the lock held: the served claim, the
  // pool (included transactions, then expiry), the orphans, bump_tip, the found count,
  // the save (not while `loading`: the placeholder of a background load is never
  // written), the note and the announce, in this order. With the persistence thread
  // attached the save is asked of it and the note and the announce follow when it has
  // ended; the answer is the ticket to wait for (SaveQueue::wait, without the lock).
  // Without it the answer is 0 and the save, then the note and the announce, are made
  // by this thread: as it lets the lock go when it holds it through a NodeLock (so the
  // sync waits for nobody), at once when it does not. A failed save is logged and kept
  // once, by persist or the save round; the persist thread retries it.
  uint64_t adopt_tip(const TipChange& change);

  // Prunes to `prune` when set (INFO "pruned {} old block bodies (keeping {})", WARN
  // "prune failed: {}" and go on), then saves the chain. Does not look at `loading`:
  // every caller that may run during a background load checks it first. A failed save
  // is logged here at ERROR ("persist: {}", the file and the system's error) for every
  // caller and kept in `last_save_error`; a save that succeeds clears it and makes the
  // chain's tip the durable one.
  std::expected<void, storage::StorageError> persist();

  // The two halves of persist around a save made elsewhere: the prune before it, and
  // the outcome after it (logged at ERROR and kept when it failed, cleared when not;
  // `saved_tip`, the figures taken with the save's copy, become `durable` when not).
  void prune_for_save();
  void keep_save_outcome(const std::expected<void, storage::StorageError>& saved, DurableTip saved_tip);
  // What waited for a save, in request order: each note, then its announce.
  void after_save(const std::vector<AfterSave>& after);

  // The text of "peers.json": the seeds (mainnet), configured and confirmed peers, at
  // most 128, sorted, pretty JSON. Taken with the lock held and written without it.
  std::string peer_file_text() const;
  // Writes that text in `dir`, for a caller that is the state's only user (tests, a node
  // not started); threads of a running node take the text under the lock and write it
  // with write_peer_file after the release.
  void persist_peers(const std::filesystem::path& dir) const;

  // Peer book (all with the lock held).
  // Adds to the confirmed and learned peers unless the address is refused.
  void mark_confirmed(const std::string& addr);
  // Records that a publishable address accepted a connection (at most 1,024 entries).
  void note_reachable(const std::string& addr, uint64_t now);
  // Drops a peer on another genesis, network or wire version from every list and the
  // session pool, and refuses it for the rest of the run.
  void forget_incompatible(const std::string& addr);
  // Candidates for relay fallbacks (at most 128); archive peers first while behind.
  std::vector<std::string> dialable_peers() const;
  // True when a dial-back probe of `addr` should start now (and records the claim).
  bool claim_probe(const std::string& addr, uint64_t now);
  // The default seeds on mainnet, none elsewhere.
  const std::vector<std::string>& seeds() const;

  // Agents seen within the recent window, counted; prunes the older entries.
  std::map<std::string, uint64_t> recent_peer_versions(uint64_t now);
  // Addresses with a reachability proof younger than a day, ascending.
  std::vector<std::string> fresh_reachable(uint64_t now) const;
  // Addresses fit to hand to other nodes (at most 32): the seeds, then fresh reachable.
  std::vector<std::string> publishable_peers() const;

  // Starts one relay task per live session; with none, up to four fallback dials hand
  // the block to dialable peers. Called with the lock held; never waits for a peer.
  void announce_block(const consensus::Block& block);

  // Tip height with neither header nor block counting as 0.
  uint64_t tip_height_or_zero() const { return chain.tip_height().value_or(0); }
  // The chain holds a header, a block or a base height above 0.
  bool chain_has_content() const {
    return !chain.headers().empty() || !chain.blocks().empty() || chain.base_height() > 0;
  }
};

// The node state and its lock, shared by every thread of the node. The lock is taken
// only through NodeLock.
struct NodeState {
  NodeState(storage::ChainStore store, consensus::Chain chain)
      : inner(std::move(store), std::move(chain)) {}
  NodeInner inner;
  // Texts of stored blocks for pages: a leaf lock of its own, taken with or without `lock`.
  BlockTextCache texts;

 private:
  friend class NodeLock;
  std::mutex lock_;
};
using NodeRef = std::shared_ptr<NodeState>;

// Holds the node-state lock from construction to the end of its scope. `unlock` and
// `lock` let a holder drop it around work that must not run under it (socket I/O,
// proof-of-work checks) and take it back. A tip change made under it on a node with no
// persistence thread is saved when it is let go, after the release (SaveQueue).
class NodeLock {
 public:
  explicit NodeLock(NodeState& node);
  // Takes the lock only if it is free at once; owns_lock() says whether it did.
  NodeLock(NodeState& node, std::try_to_lock_t t);
  ~NodeLock();
  NodeLock(const NodeLock&) = delete;
  NodeLock& operator=(const NodeLock&) = delete;

  void lock();
  void unlock();
  bool try_lock();
  bool owns_lock() const { return hold_.owns_lock(); }

 private:
  NodeState& node_;
  std::unique_lock<std::mutex> hold_;
};

// Whether the node is still catching up, and the gap. Called with the lock held.
std::pair<bool, uint64_t> catchup_behind(const NodeInner& inner, uint64_t now);

// What recording one claim found.
struct ClaimNote {
  bool credited = true;   // the claim counts toward "behind" (always when at or below our tip)
  bool unserved = false;  // above our tip from a session that did not serve its last claim
};
// Records the claim of session `key` (its latest height for it) and the best peer
// height with what of it counts. Takes the lock itself.
ClaimNote note_peer_claim(NodeState& node, const std::string& key, uint64_t height);

// Holds mining after a forward clock step: INFO "wall clock jumped — holding mining
// until a peer confirms the tip", the tip counter, the peer height record and the tip
// time (only when the chain holds anything); always the last tick. Lock held.
void apply_clock_jump(NodeInner& inner, uint64_t now);

// Replaces "peers.json" in `dir` with `text`; a failed write keeps the previous file.
// Never with the node-state lock held.
void write_peer_file(storage::Env& files, const std::filesystem::path& dir, const std::string& text);

// Addresses read from "peers.json" in `dir` (at most 128); empty when the file is
// missing or unreadable.
std::vector<std::string> load_known_peers(storage::Env& files, const std::filesystem::path& dir);

}  // namespace quintaros::node
