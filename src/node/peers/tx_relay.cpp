/*
 * Turns relay decisions into send tasks in two stages. order_tx_relay collects the handles, the
 * transaction and the workers in one order, and send_tx_relay consumes that order without touching
 * NodeInner. Separately, dandelion_fluff_loop wakes periodically and sends the transactions that
 * have fallen due to the sessions present at that moment.
 */
#include "node/peers/tx_relay.h"

#include "node/peers/block_relay.h"
#include "node/peers/peer_link.h"
#include "node/timings.h"
#include "node/workers.h"

namespace quintaros::node {

namespace {

// The returned function holds its own reference to the workers, so it stays usable after the
// caller's pointer is gone.
Spawner spawner_of(const std::shared_ptr<Workers>& workers) {
  return [w = workers](std::move_only_function<void()> task) { return w->spawn(std::move(task)); };
}

}  // namespace

TxRelayOrder order_tx_relay(NodeInner& inner, const ledger::tx::Transaction& tx,
                            const std::optional<std::string>& source, bool force_stem, const RandomDraw& draw) {
  // One snapshot serves the plan and the handles, so positions name the same sessions.
  const auto handles = inner.sessions->all();
  std::vector<SessionView> views;
  views.reserve(handles.size());
  for (const auto& h : handles) views.push_back({h->key(), h->key().starts_with("out:")});

  TxRelayOrder order;
  order.plan = plan_tx_relay(views, source, force_stem, inner.now(), draw);
  record_relay_plan(inner, tx, order.plan);
  order.workers = inner.workers;
  if (const auto* stem = std::get_if<StemTo>(&order.plan)) {
    // The target is a position in views, which was filled in the same order as handles. A position
    // out of range makes at() throw.
    order.stem.push_back(handles.at(stem->target));
  } else if (const auto* fluff = std::get_if<FluffTo>(&order.plan)) {
    for (const size_t i : fluff->targets) order.fluff.push_back(handles.at(i));
  } else if (inner.env != nullptr && inner.shutdown) {
    // Reached only when the plan names neither a stem nor a fluff. With no dialable peer the
    // fallback stays empty.
    const auto targets = inner.dialable_peers();
    if (!targets.empty())
      order.fallback = FallbackStem{targets.front(), socks_proxy(inner), local_chain(inner), inner.env, inner.shutdown};
  }
  // The transaction is copied only if there is somewhere to send it. A fluff with no targets
  // leaves it unset, and send_tx_relay then returns at once.
  if (!order.stem.empty() || !order.fluff.empty() || order.fallback) order.tx = tx;
  return order;
}

void send_tx_relay(TxRelayOrder order) {
  if (!order.tx || !order.workers) return;
  const auto spawn = spawner_of(order.workers);
  if (!order.stem.empty()) {
    stem_tx(order.stem.front(), *order.tx, spawn);
  } else if (!order.fluff.empty()) {
    fluff_tx(order.fluff, *order.tx, spawn);
  } else if (order.fallback) {
    order.workers->spawn([fallback = std::move(*order.fallback), tx = std::move(*order.tx)] {
      fallback_stem_tx(fallback, tx);
    });
  }
}

void fallback_stem_tx(const FallbackStem& fallback, const ledger::tx::Transaction& tx) {
  if (fallback.env == nullptr) return;
  dial_and_hand_over(fallback.target, fallback.proxy, fallback.local, *fallback.env, fallback.shutdown,
                     [&](int fd) { (void)p2p::broadcast_tx_mode(fd, tx, false); });
}

void dandelion_fluff_loop(ThreadJob job) {
  const NodeRef& node = job.node;
  const auto spawn = spawner_of(job.workers);
  // The wait comes first, so the first pass happens one full period after the start.
  while (!job.shutdown->wait_timeout(job.timings.fluff_period)) {
    std::vector<ledger::tx::Transaction> due;
    {
      // Held only while the due transactions are collected, not while they are sent.
      NodeLock lock(*node);
      due = take_due_fluffs(node->inner, node->inner.now());
    }
    for (const auto& tx : due) {
      std::vector<std::shared_ptr<SessionHandle>> sessions;
      {
        // Sessions are read again for each transaction, so peers that joined or left during the
        // pass are taken into account.
        NodeLock lock(*node);
        sessions = node->inner.sessions->all();
      }
      // With no session the transaction is not sent: the fluff has no fallback.
      fluff_tx(sessions, tx, spawn);
    }
  }
}

}  // namespace quintaros::node
