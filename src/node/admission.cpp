/*
 * Moves a transaction from arrival to the mempool, doing the costly verification without the
 * node-state lock and the chain-dependent checks under it. CheckedTx ties the two stages together:
 * admit_tx records the keys and binding flag its signatures were verified against, and
 * finish_admission compares them with the ledger as it stands just before insertion. Verdicts on
 * the stateless rules are kept in a shared cache, so a repeated transaction skips that
 * verification. submit_checked_tx looks at neither ledger nor signatures, so it relies on
 * finish_admission having passed in the same hold.
 */
#include "node/admission.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "consensus/params.h"
#include "ledger/ledger_error.h"
#include "ledger/ledger_state.h"
#include "node/peers/relay_decision.h"
#include "types/fatal.h"
#include "types/io.h"
#include "types/json_writer.h"

namespace quintaros::node {

namespace {

// Hashed first into each cache key, so these digests stay apart from other SHA-256 uses. Changing
// it changes every key.
constexpr std::string_view kCacheDomain = "quintaros:stateless-verdict:v1";

using ledger::LedgerError;
using ledger::LedgerErrorKind;
using ledger::tx::Transaction;

AdmitError refusal(AdmitErrorKind kind, std::string text) { return AdmitError{kind, std::move(text)}; }

// Both signature kinds of ledger error become Signature, everything else Ledger. The text goes
// through ConsensusError, so a ledger refusal reads the same as one reported by the consensus
// code.
AdmitError wrapped(const LedgerError& e) {
  const bool signature = e.kind == LedgerErrorKind::InvalidInputSignature || e.kind == LedgerErrorKind::InvalidInputKeySignature;
  return refusal(signature ? AdmitErrorKind::Signature : AdmitErrorKind::Ledger,
                 consensus::ConsensusError::ledger(e).to_string());
}

// One coinbase kernel among ordinary ones is enough; a transaction without kernels gives false.
bool has_coinbase_kernel(const Transaction& tx) {
  return std::any_of(tx.kernels.begin(), tx.kernels.end(),
                     [](const crypto::TxKernel& k) { return k.feature == crypto::KernelFeature::Coinbase; });
}

// admit_tx goes on using this view after releasing its lock, so the parameters' storage must
// outlive the call.
std::string_view network_tag(types::NetworkId network) { return consensus::params_for(network).network_tag; }

}  // namespace

size_t StatelessCache::KeyHash::operator()(const types::Bytes32& k) const {
  size_t h = 0;
  std::memcpy(&h, k.data(), sizeof h);  // the key is a digest: any slice is uniform
  return h;
}

// An empty result means no verdict is held, either never stored or already evicted, while false is
// a remembered failure. A lookup does not extend an entry's life.
std::optional<bool> StatelessCache::find(const types::Bytes32& key) const {
  const auto it = verdicts_.find(key);
  if (it == verdicts_.end()) return std::nullopt;
  return it->second;
}

void StatelessCache::store(const types::Bytes32& key, bool verdict) {
  auto [it, inserted] = verdicts_.try_emplace(key, verdict);
  // A key must stand in order_ just once: with a second copy queued, evicting the first would
  // erase a verdict whose key still counted towards the capacity.
  if (!inserted) {
    it->second = verdict;
    return;
  }
  order_.push_back(key);
  // With 8192 keys held, a new one makes 8193, and the oldest leaves both containers.
  while (order_.size() > kCapacity) {
    verdicts_.erase(order_.front());
    order_.pop_front();
  }
}

SharedStatelessCache& stateless_cache() {
  static SharedStatelessCache cache;
  return cache;
}

types::Bytes32 stateless_cache_key(std::string_view tag, bool binding, types::ByteSpan tx_json) {
  types::Bytes32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) types::fatal("sha256: no digest context");
  uint8_t len[8];
  const uint64_t n = tag.size();
  // The length is written byte by byte, low byte first, so the key does not depend on the host's
  // byte order: a length of 300 gives 2c 01 and six zero bytes. Hashing it before the tag fixes
  // where the tag ends and the flag begins.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  const uint8_t flag = binding ? 1 : 0;
  unsigned int written = 0;
  // The first failing step skips the rest; the context is freed either way before the result is
  // judged.
  const bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kCacheDomain.data(), kCacheDomain.size()) == 1 &&
                  EVP_DigestUpdate(ctx, len, sizeof len) == 1 && EVP_DigestUpdate(ctx, tag.data(), tag.size()) == 1 &&
                  EVP_DigestUpdate(ctx, &flag, 1) == 1 && EVP_DigestUpdate(ctx, tx_json.data(), tx_json.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out.data(), &written) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || written != out.size()) types::fatal("sha256 failed");
  return out;
}

// With the fork at 1000, h = 999 asks for bindings only where has_full_binding is true, and h =
// 1000 asks for them from every transaction.
bool binding_required(const consensus::Chain& chain, const Transaction& tx, uint64_t h) {
  return h >= chain.binding_fork_height() || tx.has_full_binding();
}

std::expected<AdmitOutcome, AdmitError> admit_tx(NodeState& node, const Transaction& tx, SharedStatelessCache& cache) {
  bool binding_now = false;
  bool known = false;
  std::string_view tag;
  std::optional<consensus::RelayError> policy;
  {
    // One hold for all these reads, so the height, the policy answer and the mempool lookup
    // describe the same state.
    NodeLock lock(node);
    const consensus::Chain& chain = node.inner.chain;
    const uint64_t h = chain.next_height();
    // Depends on height alone, unlike CheckedTx::binding, which also counts the transaction's own
    // material. It is part of the cache key, so verdicts reached under the two rules stay
    // separate.
    binding_now = h >= chain.binding_fork_height();
    tag = network_tag(chain.network());
    known = node.inner.mempool.contains(tx.txid().to_string());
    if (auto fee = chain.relay_fee_ok(tx); !fee) policy = fee.error();
  }
  // Policy comes before the mempool answer: a pooled transaction that no longer meets the relay
  // policy is refused here, not reported as InMempool.
  if (policy) return std::unexpected(refusal(AdmitErrorKind::Policy, policy->to_string()));
  if (known) return InMempool{};
  if (has_coinbase_kernel(tx)) return std::unexpected(refusal(AdmitErrorKind::Coinbase, "coinbase transactions are not relayed"));

  types::Bytes json;
  types::BytesSink sink(json);
  if (!types::write_json(sink, tx)) return std::unexpected(refusal(AdmitErrorKind::Unencodable, "transaction does not serialize"));
  // The key covers the full serialized text, so a change in any written field misses the cache.
  const types::Bytes32 key = stateless_cache_key(tag, binding_now, json);

  std::optional<bool> verdict;
  {
    std::lock_guard lock(cache.lock);
    verdict = cache.cache.find(key);
  }
  // An empty optional does not equal false, so this matches only a stored failure; a miss falls
  // through to the verification.
  if (verdict == false) return std::unexpected(refusal(AdmitErrorKind::FailedBefore, "transaction failed verification before"));
  if (!verdict) {
    // No lock is held here, so two threads with the same transaction can both miss and both
    // verify; the later store just overwrites the earlier.
    const auto checked = tx.verify_stateless_rules(quintaros::types::as_bytes(tag), binding_now);
    {
      std::lock_guard lock(cache.lock);
      cache.cache.store(key, checked.has_value());
    }
    if (!checked) return std::unexpected(refusal(AdmitErrorKind::Stateless, ledger::tx::to_string(checked.error())));
  }

  CheckedTx out;
  {
    // The chain may have moved during the verification, so the height is read afresh. The keys are
    // copied out, which lets the signatures be verified after the lock is released.
    NodeLock lock(node);
    const consensus::Chain& chain = node.inner.chain;
    out.binding = binding_required(chain, tx, chain.next_height());
    auto keys = chain.ledger().input_keys(tx);
    if (!keys) return std::unexpected(wrapped(keys.error()));
    out.input_keys = std::move(*keys);
  }
  if (auto sigs = ledger::verify_input_signatures(tx.inputs, out.input_keys, out.binding); !sigs)
    return std::unexpected(refusal(AdmitErrorKind::Signature, sigs.error().to_string()));
  return out;
}

std::expected<void, AdmitError> finish_admission(const NodeInner& inner, const Transaction& tx,
                                                 const CheckedTx& checked) {
  const consensus::Chain& chain = inner.chain;
  if (auto fee = chain.relay_fee_ok(tx); !fee) return std::unexpected(refusal(AdmitErrorKind::Policy, fee.error().to_string()));
  const uint64_t h = chain.next_height();
  // Guards the indexing of input_keys[i] below, which needs one key per input.
  if (checked.input_keys.size() != tx.inputs.size()) return std::unexpected(wrapped(LedgerErrorKind::InvalidInputSignature));
  if (has_coinbase_kernel(tx)) return std::unexpected(wrapped(LedgerErrorKind::CoinbaseInMempool));
  const bool binding = binding_required(chain, tx, h);
  const auto& ledger = chain.ledger();
  std::set<types::Bytes32> seen;
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    const types::Bytes32& c = tx.inputs[i].commit.bytes;
    // Catches a commitment repeated inside this transaction: inputs A, B, A fail at the third.
    if (!seen.insert(c).second) return std::unexpected(wrapped(LedgerErrorKind::DoubleSpend));
    const ledger::utxo::UtxoEntry* entry = ledger.utxos.get(c);
    if (entry == nullptr) return std::unexpected(wrapped(LedgerError::missing_input(c)));
    if (entry->is_coinbase) {
      // The sum is capped at UINT64_MAX, since a wrapped one would make a young coinbase look
      // mature. With a maturity of 60, an entry from height 100 matures at 160: h = 159 is refused
      // and h = 160 passes.
      const uint64_t mature = entry->height > UINT64_MAX - ledger.coinbase_maturity ? UINT64_MAX
                                                                                      : entry->height + ledger.coinbase_maturity;
      if (h < mature) return std::unexpected(wrapped(LedgerError::immature_coinbase(entry->height, h)));
    }
    // The same commitment may now sit under another key than the one read in the first stage; the
    // signature was verified against the old key and proves nothing for the new one.
    if (entry->output_pk != checked.input_keys[i]) return std::unexpected(wrapped(LedgerErrorKind::InvalidInputSignature));
    // Happens when the chain reaches the binding fork between the stages. The reverse, bindings
    // verified but no longer required, passes.
    if (binding && !checked.binding) return std::unexpected(wrapped(LedgerErrorKind::InvalidInputKeySignature));
  }
  for (const auto& o : tx.outputs)
    if (ledger.utxos.contains(o.commit.bytes)) return std::unexpected(wrapped(LedgerError::duplicate_output(o.commit.bytes)));
  return {};
}

std::expected<Submitted, AdmitError> submit_checked_tx(NodeInner& inner, Transaction tx, const TxOrigin& origin) {
  Submitted out{tx.txid().to_string(), false, {}};
  switch (inner.mempool.insert_checked(tx, inner.now())) {
    case consensus::InsertOutcome::Added:
      // A missing session marks an RPC client's transaction, so the last argument forces the stem
      // exactly when there is no peer to steer away from.
      out.relay = order_tx_relay(inner, tx, origin.session, !origin.session);
      out.added = true;
      return out;
    case consensus::InsertOutcome::AlreadyPresent: return out;
    case consensus::InsertOutcome::Conflict:
      return std::unexpected(refusal(AdmitErrorKind::Conflict, "another pending transaction already spends one of these inputs"));
    case consensus::InsertOutcome::Full:
      return std::unexpected(refusal(AdmitErrorKind::PoolFull, "this node's mempool is full; try again shortly"));
  }
  // Reached only by a value outside the outcomes handled above.
  types::fatal("mempool: unknown insert outcome");
}

std::expected<Submitted, AdmitError> admit_and_insert(NodeState& node, const Transaction& tx, const TxOrigin& origin,
                                                      SharedStatelessCache& cache) {
  auto first = admit_tx(node, tx, cache);
  if (!first) return std::unexpected(std::move(first.error()));
  const auto* checked = std::get_if<CheckedTx>(&*first);
  // The variant holds InMempool, so there are no keys to re-check and nothing to insert.
  if (checked == nullptr) return Submitted{tx.txid().to_string(), false, {}};
  // Declared outside the block so that the planned relay survives the lock's release and is sent
  // without it.
  std::expected<Submitted, AdmitError> submitted;
  {
    NodeLock lock(node);
    if (auto second = finish_admission(node.inner, tx, *checked); !second) return std::unexpected(std::move(second.error()));
    submitted = submit_checked_tx(node.inner, tx, origin);
  }
  if (submitted && submitted->added) send_tx_relay(std::move(submitted->relay));
  return submitted;
}

// The state is looked at only when the policy still passes. Either refusal comes back as a plain
// false, without its reason.
bool mempool_entry_still_ok(const consensus::Chain& chain, const Transaction& tx) {
  return chain.relay_fee_ok(tx).has_value() && chain.precheck_tx_state(tx).has_value();
}

}  // namespace quintaros::node
