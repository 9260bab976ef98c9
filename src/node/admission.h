// Transaction admission: every transaction from a peer or an RPC client passes here
// before it enters the mempool, through one call:
//
//   auto r = admit_and_insert(node, tx, TxOrigin{.session = key});  // a peer's; {} for RPC
//   if (!r) refuse(r.error());     // r.error().kind says which stage refused it
//
// It runs the stages in order: admit_tx without the node-state lock, then, in one hold,
// finish_admission and submit_checked_tx; the relay it planned is sent once the lock is
// released. The first stage holds the lock only for short reads; the range proofs and
// the kernel and input signatures are verified without it. The second stage and the
// insertion run under one hold, so no block lands between the re-check and the insert.
//
// Thread rules: admit_tx runs on any number of threads at once. The node-state lock
// and the stateless cache's lock are never held together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "consensus/chain.h"
#include "ledger/tx.h"
#include "node/node_inner.h"
#include "node/peers/tx_relay.h"
#include "types/bytes.h"

namespace quintaros::node {

// Verdicts of the stateless checks by cache key: true passed, false failed. Keys leave
// first-in, first-out beyond kCapacity; a verdict is never cleared otherwise.
class StatelessCache {
 public:
  static constexpr size_t kCapacity = 8192;

  std::optional<bool> find(const types::Bytes32& key) const;
  // A key already present takes the new verdict and keeps its place in the queue.
  void store(const types::Bytes32& key, bool verdict);
  size_t size() const { return order_.size(); }

 private:
  struct KeyHash {
    size_t operator()(const types::Bytes32& k) const;
  };
  std::deque<types::Bytes32> order_;
  std::unordered_map<types::Bytes32, bool, KeyHash> verdicts_;
};

struct SharedStatelessCache {
  std::mutex lock;
  StatelessCache cache;
};

// The process's one cache, created empty on first use.
SharedStatelessCache& stateless_cache();

// SHA-256 over "quintaros:stateless-verdict:v1", the tag's length (u64 little-endian),
// the network tag, one binding byte and the transaction's compact JSON text.
types::Bytes32 stateless_cache_key(std::string_view network_tag, bool binding, types::ByteSpan tx_json);

// Already in the mempool under its txid: nothing was verified.
struct InMempool {
  bool operator==(const InMempool&) const = default;
};

// What the first stage verified the input signatures against: the spent outputs' keys
// in input order, and whether the key bindings were verified too.
struct CheckedTx {
  std::vector<types::Bytes32> input_keys;
  bool binding = false;
  bool operator==(const CheckedTx&) const = default;
};

using AdmitOutcome = std::variant<InMempool, CheckedTx>;

// Which check refused a transaction. Conflict and PoolFull come from the insertion: the
// transaction itself passed.
enum class AdmitErrorKind : uint8_t {
  Policy,        // the relay policy (fee, payload)
  Coinbase,      // a coinbase kernel
  Unencodable,   // no JSON form
  FailedBefore,  // the stateless cache holds a failed verdict
  Stateless,     // a stateless rule
  Ledger,        // the state at the next height
  Signature,     // an input signature or key binding
  Conflict,      // another pending transaction spends an input
  PoolFull,
};

// A refusal: its kind, and the text peers' logs and RPC clients see.
struct AdmitError {
  AdmitErrorKind kind;
  std::string text;

  operator const std::string&() const { return text; }
  friend bool operator==(const AdmitError& e, std::string_view t) { return e.text == t; }
};

// Where a transaction came from: the session key of the peer that sent it, or none for
// an RPC client's, whose relay always starts on a stem.
struct TxOrigin {
  std::optional<std::string> session;
};

// The bindings are checked at next height `h` from the binding fork on, and below it
// when the transaction carries the whole binding material.
bool binding_required(const consensus::Chain& chain, const ledger::tx::Transaction& tx, uint64_t h);

// The first stage; takes the node-state lock twice, briefly. Refusals, in order: the
// relay policy's text, "coinbase transactions are not relayed", "transaction does not
// serialize", "transaction failed verification before", the stateless rule's text,
// "ledger: input {} does not exist in the UTXO set", "invalid input signature" or
// "invalid input key signature".
std::expected<AdmitOutcome, AdmitError> admit_tx(NodeState& node, const ledger::tx::Transaction& tx,
                                                  SharedStatelessCache& cache = stateless_cache());

// The second stage, with the lock held: the relay policy again, then the ledger checks
// at the next height against the keys the first stage used (texts "ledger: ...").
std::expected<void, AdmitError> finish_admission(const NodeInner& inner, const ledger::tx::Transaction& tx,
                                                  const CheckedTx& checked);

struct Submitted {
  std::string txid;   // 64 lowercase hex digits
  bool added = false; // newly pooled, and so handed to the relay; false when already there
  // Where it goes, for send_tx_relay once the lock is released; empty unless added.
  TxRelayOrder relay;
};

// Inserts a checked transaction at the current time, with the lock held. Added: its
// relay is planned (the embargo recorded now, the sends left to the caller), away from
// the sending session, with the stem forced for an RPC client's. Refusals: "another
// pending transaction already spends one of these inputs", "this node's mempool is
// full; try again shortly".
std::expected<Submitted, AdmitError> submit_checked_tx(NodeInner& inner, ledger::tx::Transaction tx,
                                                       const TxOrigin& origin = {});

// Both stages and the insertion, then the relay of a newly pooled transaction, without
// the lock. Already pending: its txid, not added, nothing verified or relayed.
std::expected<Submitted, AdmitError> admit_and_insert(NodeState& node, const ledger::tx::Transaction& tx,
                                                      const TxOrigin& origin, SharedStatelessCache& cache = stateless_cache());

// Whether a pooled transaction still passes the relay policy and the state checks after
// the chain moved. Lock held.
bool mempool_entry_still_ok(const consensus::Chain& chain, const ledger::tx::Transaction& tx);

}  // namespace quintaros::node
