// Where an admitted transaction goes: along the stem to one peer, held back from the
// others until its embargo ends, or fluffed to every peer. The decisions are pure
// functions of the session snapshot, a random source and the time, so that they are
// tested without sessions; propagate_from_inner applies them to the node state.
//
// Thread rules: the pure functions are safe anywhere; propagate_from_inner and
// take_due_fluffs are called with the node-state lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ledger/tx.h"
#include "node/node_inner.h"

namespace quintaros::node {

// One uniform 64-bit value per call.
using RandomDraw = std::function<uint64_t()>;

// One draw from the system's cryptographically strong random source.
uint64_t secure_draw();

inline constexpr uint64_t kEmbargoMinSeconds = 12;
inline constexpr uint64_t kEmbargoSpread = 17;  // 12 + (r mod 17): 12 to 28 seconds
inline constexpr double kFluffShare = 0.9;      // a peer's transaction is fluffed at f >= 0.9

struct SessionView {
  std::string key;  // "in:..." or "out:..."
  bool outbound = false;
};

struct StemTo {
  size_t target = 0;           // position in the snapshot
  uint64_t embargo_until = 0;  // Unix seconds
  bool operator==(const StemTo&) const = default;
};
struct FluffTo {
  std::vector<size_t> targets;  // positions in the snapshot, in order
  bool operator==(const FluffTo&) const = default;
};
// No session at all: hand the transaction to a dial of a known peer.
struct FallbackDial {
  bool operator==(const FallbackDial&) const = default;
};
using RelayPlan = std::variant<StemTo, FluffTo, FallbackDial>;

// The draw u is made first unless the stem is forced; with sessions the stem target
// takes a draw r and the embargo a fresh draw r2.
RelayPlan plan_tx_relay(std::span<const SessionView> sessions, const std::optional<std::string>& source,
                        bool force_stem, uint64_t now, const RandomDraw& draw);

// The txids whose deadline is at or before `now`, removed from the map, in map order.
std::vector<std::string> take_due_embargoes(std::map<std::string, uint64_t>& embargo, uint64_t now);

// The snapshot of the node's session pool as the planner sees it.
std::vector<SessionView> session_views(const NodeInner& inner);

// Records the embargo of a stemmed transaction, or drops it for a fluffed one. Lock held.
void record_relay_plan(NodeInner& inner, const ledger::tx::Transaction& tx, const RelayPlan& plan);

// Plans the relay of an admitted transaction and records its embargo (stem) or drops
// it (fluff). It sends nothing: order_tx_relay (tx_relay.h) also resolves the plan to
// sessions for sending. Lock held.
RelayPlan propagate_from_inner(NodeInner& inner, const ledger::tx::Transaction& tx,
                               const std::optional<std::string>& source, bool force_stem,
                               const RandomDraw& draw = secure_draw);

// One fluff pass's collection: the due embargoes removed, and copies of those still in
// the mempool (one mined or expired meanwhile is dropped). Lock held.
std::vector<ledger::tx::Transaction> take_due_fluffs(NodeInner& inner, uint64_t now);

}  // namespace quintaros::node
