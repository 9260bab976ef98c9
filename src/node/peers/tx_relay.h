// Sending an admitted transaction where the relay decision put it. The order is built
// under the node-state lock and carried out after the lock is released, so that not
// even the start of a relay task waits behind the node state.
//
//   TxRelayOrder order;
//   { NodeLock lock(node); order = order_tx_relay(node.inner, tx, source, false); }
//   send_tx_relay(std::move(order));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/tx.h"
#include "node/node_inner.h"
#include "node/peers/relay_decision.h"
#include "node/peers/session_pool.h"
#include "node/shutdown.h"
#include "node/thread_job.h"
#include "p2p/dialogue.h"
#include "p2p/socks.h"
#include "types/environment.h"

namespace quintaros::node {

// A hand-over dial for a node with no session: the first dialable peer, with the hello
// fields taken when the order was made.
struct FallbackStem {
  std::string target;
  std::optional<p2p::socks::SocksProxy> proxy;
  p2p::LocalChain local;
  const types::Environment* env = nullptr;
  std::shared_ptr<Shutdown> shutdown;
};

struct TxRelayOrder {
  RelayPlan plan = FluffTo{};
  std::optional<ledger::tx::Transaction> tx;             // none: nothing to send
  std::vector<std::shared_ptr<SessionHandle>> stem;      // the stem target, when stemmed
  std::vector<std::shared_ptr<SessionHandle>> fluff;     // every fluff target, in order
  std::optional<FallbackStem> fallback;
  std::shared_ptr<Workers> workers;
};

// Plans the relay of an admitted transaction as propagate_from_inner does (the embargo
// is recorded here) and resolves the plan to session handles. Lock held.
TxRelayOrder order_tx_relay(NodeInner& inner, const ledger::tx::Transaction& tx,
                            const std::optional<std::string>& source, bool force_stem,
                            const RandomDraw& draw = secure_draw);

// Starts the relay tasks (or the fallback dial) of `order` through its workers. Lock
// not held.
void send_tx_relay(TxRelayOrder order);

// One dial to `fallback.target`, a hello, the transaction in plain form, close; every
// failure is dropped.
void fallback_stem_tx(const FallbackStem& fallback, const ledger::tx::Transaction& tx);

// The fluff thread: every `fluff_period` it fluffs the stem transactions whose embargo
// has passed to every session. Runs until shutdown; sleeps only in the shutdown wait.
void dandelion_fluff_loop(ThreadJob job);

}  // namespace quintaros::node
