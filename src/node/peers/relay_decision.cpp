/*
 * Decides how a transaction leaves the node: to every session but its source (fluff), to one
 * session under an embargo (stem), or by a fallback dial when there are no sessions.
 * propagate_from_inner plans and records, and take_due_fluffs later collects pooled transactions
 * whose embargo has run out. The embargo map in NodeInner links the two; nothing here locks or
 * sends.
 */
#include "node/peers/relay_decision.h"

#include <array>

#include "crypto/random.h"
#include "types/fatal.h"

namespace quintaros::node {

uint64_t secure_draw() {
  // Straight from the system's strong source: a peer that could predict the draws would
  // know which peer a transaction was stemmed to. Draws are few (one to three per relay).
  std::array<uint8_t, 8> b{};
  if (!crypto::system_random(b)) types::fatal("system random source failed");
  uint64_t v = 0;
  for (size_t i = 0; i < b.size(); ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

RelayPlan plan_tx_relay(std::span<const SessionView> sessions, const std::optional<std::string>& source,
                        bool force_stem, uint64_t now, const RandomDraw& draw) {
  double f = 0.0;
  // The top 53 bits fill a double exactly, giving a value from 0 up to but not including 1: a draw
  // of 2^63 gives 0.5.
  if (!force_stem) f = static_cast<double>(draw() >> 11) * 0x1.0p-53;
  if (sessions.empty()) return FallbackDial{};
  const auto not_source = [&](const SessionView& s) { return !source || s.key != *source; };
  const auto fluff = [&] {
    // Targets are positions in `sessions`, so a plan holds only for the list it was made from.
    FluffTo out;
    for (size_t i = 0; i < sessions.size(); ++i)
      if (not_source(sessions[i])) out.targets.push_back(i);
    return out;
  };
  if (!force_stem && f >= kFluffShare) return fluff();

  std::vector<size_t> candidates;
  for (size_t i = 0; i < sessions.size(); ++i)
    if (sessions[i].outbound && not_source(sessions[i])) candidates.push_back(i);
  // Inbound sessions are stemmed to only when no outbound one is left besides the source.
  if (candidates.empty())
    for (size_t i = 0; i < sessions.size(); ++i)
      if (not_source(sessions[i])) candidates.push_back(i);
  // Reached when the source is the only session, so this fluff has no targets.
  if (candidates.empty()) return fluff();

  const uint64_t r = draw();
  const size_t target = candidates[r % candidates.size()];
  const uint64_t r2 = draw();
  // The remainder is at most kEmbargoSpread - 1, so the embargo always lasts at least
  // kEmbargoMinSeconds.
  return StemTo{target, now + kEmbargoMinSeconds + r2 % kEmbargoSpread};
}

std::vector<std::string> take_due_embargoes(std::map<std::string, uint64_t>& embargo, uint64_t now) {
  std::vector<std::string> due;
  for (auto it = embargo.begin(); it != embargo.end();) {
    if (it->second <= now) {
      due.push_back(it->first);
      it = embargo.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<SessionView> session_views(const NodeInner& inner) {
  std::vector<SessionView> out;
  for (const auto& s : inner.sessions->all()) out.push_back({s->key(), s->key().starts_with("out:")});
  return out;
}

void record_relay_plan(NodeInner& inner, const ledger::tx::Transaction& tx, const RelayPlan& plan) {
  if (const auto* stem = std::get_if<StemTo>(&plan)) {
    // A repeated stem replaces the earlier deadline, a fluff cancels it, and a fallback dial
    // leaves it as it was.
    inner.stem_embargo[tx.txid().to_string()] = stem->embargo_until;
  } else if (std::holds_alternative<FluffTo>(plan)) {
    inner.stem_embargo.erase(tx.txid().to_string());
  }
}

RelayPlan propagate_from_inner(NodeInner& inner, const ledger::tx::Transaction& tx,
                               const std::optional<std::string>& source, bool force_stem, const RandomDraw& draw) {
  const auto sessions = session_views(inner);
  RelayPlan plan = plan_tx_relay(sessions, source, force_stem, inner.now(), draw);
  record_relay_plan(inner, tx, plan);
  return plan;
}

std::vector<ledger::tx::Transaction> take_due_fluffs(NodeInner& inner, uint64_t now) {
  std::vector<ledger::tx::Transaction> out;
  // Due entries are erased even when the pool no longer has the transaction, so each embargo is
  // reported once.
  for (const auto& txid : take_due_embargoes(inner.stem_embargo, now))
    if (const auto* tx = inner.mempool.get(txid)) out.push_back(*tx);
  return out;
}

}  // namespace quintaros::node
