/*
 * Keeps the chain tip, the peers' height claims and the chain save in step under the node-state
 * lock. A tip change enters through adopt_tip, which settles pool and orphans, runs bump_tip, then
 * requests or makes the save; NodeLock::unlock makes a save this thread owes once the mutex is
 * free. Claims enter through note_peer_claim, bump_tip renews or withdraws them, and
 * credited_peer_height reduces them to the height catchup_behind compares with the tip.
 */
#include "node/node_inner.h"

#include <algorithm>
#include <thread>

#include "node/log_targets.h"
#include "node/persistence.h"
#include "types/log.h"

namespace quintaros::node {

namespace {

// Clamps to 0 after a backward clock step, so a later `then` reads as age 0 instead of wrapping to
// a huge age.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// Saturates so a deadline cannot wrap into the past: UINT64_MAX - 5 plus 10 gives UINT64_MAX.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Ended sessions' unserved claims kept at most; the oldest go first.
constexpr size_t kRememberedClaims = 1024;

// The forget_at test comes first because a remembered claim has height 0 and would pass the tip
// test. At or below the tip even a discredited claim counts; above it, `now == due` is still in
// time.
bool claim_counts(const PeerClaim& c, uint64_t tip, uint64_t now) {
  if (c.forget_at != 0) return false;
  if (c.height <= tip) return true;
  return !c.discredited && c.due != 0 && now <= c.due;
}

// The best-peer record, given a height that counts.
void record_best(NodeInner& inner, uint64_t height, uint64_t now) {
  // A stale record is zeroed first so that a lower but recent height can replace it: a stale 500
  // gives way to 300.
  if (since(now, inner.best_peer_seen) > inner.ages.peer_fresh_seconds) inner.best_peer_height = 0;
  const uint64_t tip = inner.tip_height_or_zero();
  if (height > inner.best_peer_height) {
    // Restarts the tip time only on crossing from level to behind. With tip 100 and record 100, a
    // claim of 105 resets it; a following 110 does not.
    if (inner.best_peer_height <= tip && height > tip) inner.tip_changed_at = now;
    inner.best_peer_height = height;
    inner.best_peer_seen = now;
  } else if (height == inner.best_peer_height) {
    inner.best_peer_seen = now;
  }
}

// A withdrawn claim leaves the best-peer record too.
void settle_best(NodeInner& inner, uint64_t now) {
  // The credited height is never below the tip, so this only lowers the record: with tip 100, a
  // record of 120 falls to 100 once no counting claim exceeds 100.
  inner.best_peer_height = std::min(inner.best_peer_height, inner.credited_peer_height(now));
}

}  // namespace

void NodeInner::bump_tip() {
  const uint64_t next = chain.next_height();
  const uint64_t v3 = chain.v3_fork_height();
  // v3_active still describes the previous tip here, so the sweep runs on the crossing alone; a
  // rewind below the fork clears it and the next crossing sweeps again.
  if (next >= v3 && !v3_active) {
    std::vector<std::string> below;
    for (const auto& [txid, tx] : mempool.txs())
      if (!chain.relay_fee_ok(tx)) below.push_back(txid);
    const size_t dropped = mempool.drop_ids(below);
    types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("relay floor active: dropped {} mempool tx(s) below it", dropped));
  }
  v3_active = next >= v3;
  tip_counter->fetch_add(1);
  stalled_on_fork.exchange(false);
  stall_shown = false;
  fork_rewind.exchange(0);
  tip_changed_at = now();
  // Progress keeps every claim that still counts for another grace; one whose grace ran
  // out before the tip moved stays withdrawn.
  const uint64_t tip = tip_height_or_zero();
  for (auto& [key, c] : peer_claims) {
    if (c.forget_at != 0) continue;
    if (c.height <= tip) {
      c.due = 0;
    } else if (!c.discredited && c.due != 0) {
      // With due 1000 and a grace of 60, a tip change at 1000 moves due to 1060, while one at 1001
      // discredits the session.
      if (tip_changed_at > c.due) {
        c.discredited = true;
      } else {
        c.due = sat_add(tip_changed_at, ages.claim_grace_seconds);
      }
    }
  }
  tip_signal->raise();
}

void NodeInner::note_fork_stall(bool shown) {
  const uint64_t t = now();
  // Must run before stall_seen is renewed, since fork_stall_holds reads it. Within the hold an
  // earlier shown stall stays shown even if this call reports only a refused page.
  if (!fork_stall_holds(t)) stall_shown = false;
  stalled_on_fork.store(true);
  stall_seen = t;
  if (shown) stall_shown = true;
}

void NodeInner::end_unshown_stall() {
  if (stall_shown) return;
  stalled_on_fork.store(false);
}

bool NodeInner::fork_stall_holds(uint64_t t) const {
  return stalled_on_fork.load() && since(t, stall_seen) <= ages.stall_hold_seconds;
}

uint64_t NodeInner::credited_peer_height(uint64_t t) const {
  const uint64_t tip = tip_height_or_zero();
  uint64_t best = tip;
  for (const auto& [key, c] : peer_claims)
    if (claim_counts(c, tip, t)) best = std::max(best, c.height);
  return best;
}

void NodeInner::drop_peer_claim(const std::string& key) {
  auto it = peer_claims.find(key);
  if (it == peer_claims.end()) return;
  const uint64_t t = now();
  const PeerClaim& c = it->second;
  // The due test catches a grace that ran out with no later claim or tip change to set
  // `discredited`.
  const bool unserved = c.discredited || (c.due != 0 && t > c.due && c.height > tip_height_or_zero());
  if (!unserved) {
    peer_claims.erase(it);
  } else {
    // The minimum of one second keeps forget_at non-zero, because 0 marks the claim of a live
    // session.
    it->second = PeerClaim{0, 0, true, sat_add(t, std::max<uint64_t>(ages.claim_memory_seconds, 1))};
  }
  settle_best(*this, t);
}

uint64_t NodeInner::adopt_tip(const TipChange& change) {
  // Goes before bump_tip, which would otherwise leave a discredited claim withdrawn or discredit
  // one whose due has passed.
  if (!change.served_by.empty()) claim_served(change.served_by);
  for (const auto& block : change.applied) mempool.remove_included(block.body);
  if (change.expire_pool_at) mempool.expire(*change.expire_pool_at);
  if (change.clear_orphans) orphan_blocks.clear();
  if (change.raise_tip_signal) bump_tip();
  if (change.count_found) blocks_found->fetch_add(1);
  // The request carries the block itself, not the caller's pointer, because the announce happens
  // after this call returns.
  if (!loading && (saves->attached() || saves->held_here())) {
    AfterSave after{change.note, std::nullopt};
    if (change.announce != nullptr) after.announce = *change.announce;
    const uint64_t ticket = saves->request(std::move(after));
    if (saves->attached()) return ticket;
    // Made by this thread as it lets the lock go, before the caller goes on.
    saves->owe(ticket);
    return 0;
  }
  // Only a caller without the lock gets here: saving at once holds nobody up.
  if (!loading) (void)persist();
  if (!change.note.empty()) types::log_event(types::LogLevel::Info, kRuntimeTarget, change.note);
  if (change.announce != nullptr) announce_block(*change.announce);
  return 0;
}

std::expected<void, storage::StorageError> NodeInner::persist() {
  prune_for_save();
  // Taken after pruning and before the save, so the figures describe the chain being written.
  DurableTip saved_tip = durable_tip_of(chain);
  auto saved = store.save(data_dir, chain);
  keep_save_outcome(saved, std::move(saved_tip));
  return saved;
}

void NodeInner::prune_for_save() {
  if (!prune) return;
  auto dropped = chain.prune_keep(*prune);
  if (!dropped) {
    types::log_event(types::LogLevel::Warn, kRuntimeTarget, fmt::format("prune failed: {}", dropped.error().to_string()));
  } else if (*dropped > 0) {
    types::log_event(types::LogLevel::Info, kRuntimeTarget, fmt::format("pruned {} old block bodies (keeping {})", *dropped, *prune));
  }
}

void NodeInner::keep_save_outcome(const std::expected<void, storage::StorageError>& saved, DurableTip saved_tip) {
  if (!saved) {
    types::log_event(types::LogLevel::Error, kRuntimeTarget, fmt::format("persist: {}", saved.error().message));
    last_save_error = saved.error().message;
  } else {
    last_save_error.reset();
    durable = std::move(saved_tip);
  }
}

void NodeInner::after_save(const std::vector<AfterSave>& after) {
  for (const auto& a : after) {
    if (!a.note.empty()) types::log_event(types::LogLevel::Info, kRuntimeTarget, a.note);
    if (a.announce) announce_block(*a.announce);
  }
}

NodeLock::NodeLock(NodeState& node) : node_(node), hold_(node.lock_) {
  node_.inner.saves->held_by(std::this_thread::get_id());
}

NodeLock::NodeLock(NodeState& node, std::try_to_lock_t t) : node_(node), hold_(node.lock_, t) {
  // Recorded only when the lock was won; otherwise this would overwrite the real holder's thread
  // id.
  if (hold_.owns_lock()) node_.inner.saves->held_by(std::this_thread::get_id());
}

// hold_ would release the mutex by itself, but only unlock() also makes the owed save.
NodeLock::~NodeLock() {
  if (hold_.owns_lock()) unlock();
}

void NodeLock::lock() {
  hold_.lock();
  node_.inner.saves->held_by(std::this_thread::get_id());
}

bool NodeLock::try_lock() {
  if (!hold_.try_lock()) return false;
  node_.inner.saves->held_by(std::this_thread::get_id());
  return true;
}

void NodeLock::unlock() {
  SaveQueue& saves = *node_.inner.saves;
  // Both steps need the mutex still held: after the release another thread may record itself as
  // holder, and clearing then would erase its entry.
  const uint64_t owed = saves.take_owed();
  saves.held_by({});
  hold_.unlock();
  if (owed != 0) save_owed(node_, owed);
}

std::pair<bool, uint64_t> catchup_behind(const NodeInner& inner, uint64_t now) {
  // A fork stall or running reorg outranks all height comparisons; the gap is a nominal 1.
  if (inner.fork_stall_holds(now)) return {true, 1};
  if (inner.reorg_in_flight->load()) return {true, 1};
  if (inner.network == types::NetworkId::Devnet && inner.sessions->len() == 0) return {false, 0};
  const uint64_t tip = inner.tip_height_or_zero();
  if (inner.best_peer_seen != 0 && since(now, inner.best_peer_seen) <= inner.ages.peer_fresh_seconds) {
    // Only what a claim still counts for: a height nobody serves holds nothing.
    const uint64_t best = std::min(inner.best_peer_height, inner.credited_peer_height(now));
    // With tip 100 and record 120, a claim within its grace gives {true, 20}. Once due passes, the
    // credited height is 100 and the answer turns to {false, 0} without any event.
    if (tip < best) return {true, best - tip};
    return {false, 0};
  }
  if (inner.chain.headers().empty() && inner.chain.blocks().empty() && inner.chain.base_height() == 0) return {false, 1};
  // With no fresh peer height, a recent tip change alone counts as behind, until tip_hold_seconds
  // have passed.
  return {since(now, inner.tip_changed_at) <= inner.ages.tip_hold_seconds, 1};
}

ClaimNote note_peer_claim(NodeState& node, const std::string& key, uint64_t height) {
  NodeLock lock(node);
  NodeInner& inner = node.inner;
  const uint64_t now = inner.now();
  const uint64_t tip = inner.tip_height_or_zero();
  std::erase_if(inner.peer_claims, [&](const auto& e) { return e.second.forget_at != 0 && e.second.forget_at <= now; });
  size_t remembered = 0;
  for (const auto& [k, c] : inner.peer_claims) remembered += c.forget_at != 0 ? 1 : 0;
  for (auto it = inner.peer_claims.begin(); remembered > kRememberedClaims && it != inner.peer_claims.end();) {
    if (it->second.forget_at != 0) {
      it = inner.peer_claims.erase(it);
      --remembered;
    } else {
      ++it;
    }
  }
  PeerClaim& c = inner.peer_claims[key];
  c.forget_at = 0;  // a redial of a remembered address starts discredited
  c.height = height;
  ClaimNote out;
  if (height <= tip) {
    c.due = 0;
  } else {
    // Runs before a new due is set. With due 1000, a higher claim at 900 keeps that deadline, and
    // one at 1001 discredits the session.
    if (!c.discredited && c.due != 0 && now > c.due) c.discredited = true;
    if (c.discredited) {
      out = ClaimNote{false, true};
    } else if (c.due == 0) {
      c.due = sat_add(now, inner.ages.claim_grace_seconds);
    }
  }
  // An uncredited claim is recorded as our own tip, so it cannot lift the record above it.
  record_best(inner, out.credited ? height : tip, now);
  settle_best(inner, now);
  return out;
}

void NodeInner::claim_served(const std::string& key) {
  auto it = peer_claims.find(key);
  if (it == peer_claims.end() || it->second.forget_at != 0) return;
  PeerClaim& c = it->second;
  c.discredited = false;
  c.due = c.height > tip_height_or_zero() ? sat_add(now(), ages.claim_grace_seconds) : 0;
}

void apply_clock_jump(NodeInner& inner, uint64_t now) {
  if (inner.chain_has_content()) {
    types::log_event(types::LogLevel::Info, kRuntimeTarget, "wall clock jumped \u2014 holding mining until a peer confirms the tip");
    inner.tip_counter->fetch_add(1);
    inner.best_peer_height = 0;
    // Zero makes catchup_behind skip the peer comparison and fall back to the tip hold, restarted
    // below, until a new claim is recorded.
    inner.best_peer_seen = 0;
    inner.tip_changed_at = now;
  }
  inner.last_clock_tick = now;
}

}  // namespace quintaros::node
